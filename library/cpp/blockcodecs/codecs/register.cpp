// The one place that registers the codec families. Static initialization order
// across files is unspecified, so the families do not register themselves: this
// unit's initializer calls them in the order the codec ids and listings rely on.
// The build links this object into every binary that links the codecs.

#include "library/cpp/blockcodecs/codecs/families.h"

namespace NBlockCodecs {
    namespace {
        struct TRegisterAllCodecs {
            TRegisterAllCodecs() {
                RegisterBrotliCodecs();
                RegisterBZipCodecs();
                RegisterFastLZCodecs();
                RegisterZStd06Codecs();
                RegisterLz4Codecs();
                RegisterLzmaCodecs();
                RegisterSnappyCodec();
                RegisterZLibCodecs();
                RegisterZStd08Codecs();
            }
        };

        const TRegisterAllCodecs RegisterAllCodecs;
    }  // namespace
}  // namespace NBlockCodecs

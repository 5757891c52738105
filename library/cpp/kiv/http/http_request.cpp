/*
 * Maps an error kind, used as an index into a fixed table of nine status codes, to its HTTP
 * status; kind 3 gives 429, and a kind outside the table throws.
 */
#include "library/cpp/kiv/http/http_request.h"

#include "util/generic/exception.h"

namespace NKiv {
    ui32 HttpErrorCode(i32 kind) {
        static constexpr ui32 Codes[] = {400, 403, 404, 429, 500, 501, 502, 503, 509};
        if (kind < 0 || size_t(kind) >= std::size(Codes)) {
            kthrow kexception() << "no such error kind: " << kind;
        }
        return Codes[kind];
    }
}  // namespace NKiv

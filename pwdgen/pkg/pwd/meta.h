#pragma once

// The password-metadata message NPwdGen.NPwd.Meta (meta.proto), read through
// a descriptor pool of this module's own, built at load.
//
//   NPwdGen::NPwd::TMeta meta;
//   if (NPwdGen::NPwd::ParseMeta(bytes, meta) && meta.Ts != 0) { ... }

#include <google/protobuf/descriptor.h>

#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/system/types.h"

namespace NPwdGen::NPwd {
    // The fields of one record; absent fields read as 0 and empty.
    struct TMeta {
        ui32 Ts = 0;
        TString NotifyId;
    };

    // Parses the whole buffer as one Meta message, as protobuf's standard
    // parse does: false on malformed input; fields of other numbers are
    // accepted and ignored.
    bool ParseMeta(TStringBuf bytes, TMeta& meta);

    // The message's descriptor in the module's own pool.
    const google::protobuf::Descriptor* MetaDescriptor();
}  // namespace NPwdGen::NPwd

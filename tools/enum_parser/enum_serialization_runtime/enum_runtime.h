#pragma once

// The run-time half of enum names: text-to-value lookup over a table sorted
// by name, and the "not found" error that lists every valid name.
//
//   const TEnumStringPair* hit = FindEnumByName(PollerByName, 5, "epoll");
//   if (!hit) {
//       ThrowUndefinedNameException("epol", "EContPoller", PollerByValue, 5);
//   }

#include <cstddef>

#include "util/generic/strbuf.h"
#include "util/system/types.h"

namespace NEnumSerializationRuntime {
    struct TEnumStringPair {
        i64 Key;
        TStringBuf Name;
    };

    // The entry whose name is exactly `name` (case-sensitive), found by
    // halving a table sorted by name bytewise (a name sorts before the
    // names it is a prefix of); null when there is none.
    const TEnumStringPair* FindEnumByName(const TEnumStringPair* byName, size_t count, TStringBuf name) noexcept;

    // Throws kexception "Key '<key>' not found in enum <enumName>. Valid
    // options are: 'a', 'b', ... . " listing the names in value order.
    [[noreturn]] void ThrowUndefinedNameException(TStringBuf key, TStringBuf enumName,
                                                  const TEnumStringPair* byValue, size_t count);
}  // namespace NEnumSerializationRuntime

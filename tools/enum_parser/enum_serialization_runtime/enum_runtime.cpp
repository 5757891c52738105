/*
 * Looks up enum values by name with a binary search over a table sorted by name, and throws the
 * error that lists every valid name.
 */
#include "tools/enum_parser/enum_serialization_runtime/enum_runtime.h"

#include <algorithm>

#include "util/generic/exception.h"

namespace NEnumSerializationRuntime {
    const TEnumStringPair* FindEnumByName(const TEnumStringPair* byName, size_t count, TStringBuf name) noexcept {
        const TEnumStringPair* end = byName + count;
        const TEnumStringPair* hit = std::lower_bound(
            byName, end, name, [](const TEnumStringPair& entry, TStringBuf key) { return entry.Name < key; });
        // lower_bound stops at the first name not below `name`. For a missing "epol" that is
        // "epoll", so the equality test decides the result; with count 0 the search returns end at
        // once.
        return hit != end && hit->Name == name ? hit : nullptr;
    }

    void ThrowUndefinedNameException(TStringBuf key, TStringBuf enumName, const TEnumStringPair* byValue,
                                     size_t count) {
        kexception error;
        error.AppendLocation(TThrowLocation("tools/enum_parser/enum_serialization_runtime/enum_runtime", 70));
        error << "Key '" << key << "' not found in enum " << enumName << ". Valid options are: ";
        for (size_t i = 0; i < count; ++i) {
            // The separator goes before every name except the first.
            if (i) {
                error << ", ";
            }
            error << "'" << byValue[i].Name << "'";
        }
        error << ". ";
        throw error;
    }
}  // namespace NEnumSerializationRuntime

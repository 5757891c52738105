#pragma once

// Integer narrowing that throws instead of truncating.
//
//   int count = CheckedNarrowToInt(size);   // TBadCastException when it does not fit

#include <typeinfo>

#include "util/generic/exception.h"
#include "util/system/types.h"

namespace NPrivate {
    // "Conversion 'unsigned long{V}' to 'T', " + reason, at the fixed narrowing sites.
    template <typename TTarget>
    [[noreturn]] void ThrowBadNarrowing(ui64 value, int line, const char* reason) {
        throw TThrowLocation{"util/generic/cast", line} + TBadCastException()
            << "Conversion '" << DemangledTypeName(typeid(ui64).name()) << "{" << value << "}' to '"
            << DemangledTypeName(typeid(TTarget).name()) << "', " << reason;
    }
}  // namespace NPrivate

// value as an int; throws TBadCastException when it does not fit.
inline int CheckedNarrowToInt(ui64 value) {
    const int narrowed = static_cast<int>(static_cast<ui32>(value));
    if (narrowed < 0) {
        NPrivate::ThrowBadNarrowing<int>(value, 131, "positive value converted to negative");
    }
    if (static_cast<ui64>(static_cast<i64>(narrowed)) != value) {
        NPrivate::ThrowBadNarrowing<int>(value, 138, "loss of data");
    }
    return narrowed;
}

// value as a ui32; throws TBadCastException when it does not fit.
inline ui32 CheckedNarrowToUi32(ui64 value) {
    const ui32 narrowed = static_cast<ui32>(value);
    if (narrowed != value) {
        NPrivate::ThrowBadNarrowing<ui32>(value, 138, "loss of data");
    }
    return narrowed;
}

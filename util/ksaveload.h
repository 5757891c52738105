#pragma once

// Loading plain values and strings from a stream in the system's raw byte
// layout (native byte order).
//
//   ui32 id;
//   LoadPod(&in, id);          // throws TLoadEOF when fewer than 4 bytes are left
//   TString name;
//   LoadTString(&in, name);
//
// A string is a 32-bit length (0xFFFFFFFF: a 64-bit length follows) and then
// its bytes, without terminator.

#include <cstddef>
#include <type_traits>

#include "util/generic/exception.h"
#include "util/generic/string.h"
#include "util/stream/input.h"

class TSerializeException: public kexception {};
// The data ended while a value or a string was loaded.
class TLoadEOF: public TSerializeException {};

// Throws TLoadEOF "can not load <what>(<expected>, <obtained> bytes)".
[[noreturn]] void ThrowLoadEOF(size_t expected, size_t obtained, TStringBuf what);

// Loads the bytes of a plain value as they lie in memory.
template <typename T>
void LoadPod(IInputStream* in, T& value) {
    static_assert(std::is_trivially_copyable_v<T>, "only plain values have a raw byte layout");
    const size_t got = in->Load(&value, sizeof(T));
    if (got != sizeof(T)) {
        ThrowLoadEOF(sizeof(T), got, "pod type");
    }
}

// Loads a string. The length comes from the data, so the string grows only
// as its bytes arrive: a corrupt length fails at the end of the data, not
// with a huge allocation. On failure the bytes read stay consumed and out
// holds what arrived.
void LoadTString(IInputStream* in, TString& out);

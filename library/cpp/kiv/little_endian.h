#pragma once

// Little-endian integers of 1 to 8 bytes, the byte order of every length and
// id on the transports' wires.
//
//   char head[4];
//   NKiv::WriteLittleEndian(head, length, 4);
//   const ui64 same = NKiv::ReadLittleEndian(head, 4);

#include "util/generic/string.h"
#include "util/system/types.h"

namespace NKiv {
    // The `size` bytes at `from`, lowest first.
    inline ui64 ReadLittleEndian(const char* from, size_t size) noexcept {
        ui64 value = 0;
        for (size_t i = 0; i < size; ++i) {
            value |= ui64(static_cast<unsigned char>(from[i])) << (8 * i);
        }
        return value;
    }

    // Writes the low `size` bytes of `value` at `to`, lowest first; returns
    // the end of what it wrote.
    inline char* WriteLittleEndian(char* to, ui64 value, size_t size) noexcept {
        for (size_t i = 0; i < size; ++i) {
            to[i] = static_cast<char>(value >> (8 * i));
        }
        return to + size;
    }

    inline void AppendLittleEndian(TString& out, ui64 value, size_t size) {
        char bytes[8];
        out.append(bytes, size_t(WriteLittleEndian(bytes, value, size) - bytes));
    }

    inline ui32 ReadLE32(const char* from) noexcept {
        return ui32(ReadLittleEndian(from, 4));
    }

    inline void WriteLE32(char* to, ui32 value) noexcept {
        WriteLittleEndian(to, value, 4);
    }
}  // namespace NKiv

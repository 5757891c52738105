#include "library/cpp/json/json_writer.h"

#include <cstring>

namespace NJson {
    bool IsUtf8(TStringBuf text) noexcept {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
        const unsigned char* end = p + text.size();
        while (p != end) {
            // ASCII runs, eight bytes at a time.
            while (end - p >= 8) {
                ui64 word;
                std::memcpy(&word, p, 8);
                if (word & 0x8080808080808080ULL) {
                    break;
                }
                p += 8;
            }
            if (p == end) {
                break;
            }
            const unsigned char lead = *p;
            if (lead < 0x80) {
                ++p;
                continue;
            }
            size_t len;
            ui32 codePoint;
            ui32 least;
            if ((lead & 0xE0) == 0xC0) {
                len = 2;
                codePoint = lead & 0x1F;
                least = 0x80;
            } else if ((lead & 0xF0) == 0xE0) {
                len = 3;
                codePoint = lead & 0x0F;
                least = 0x800;
            } else if ((lead & 0xF8) == 0xF0) {
                len = 4;
                codePoint = lead & 0x07;
                least = 0x10000;
            } else {
                return false;  // a continuation byte or 0xF8-0xFF as a lead
            }
            if (static_cast<size_t>(end - p) < len) {
                return false;
            }
            for (size_t i = 1; i < len; ++i) {
                if ((p[i] & 0xC0) != 0x80) {
                    return false;
                }
                codePoint = (codePoint << 6) | (p[i] & 0x3F);
            }
            if (codePoint < least || codePoint > 0x10FFFF) {
                return false;
            }
            p += len;
        }
        return true;
    }

    TJsonTextWriter::TJsonTextWriter(IOutputStream* target, bool validateUtf8)
        : Target_(target)
        , Writer_(nullptr)
        , ValidateUtf8_(validateUtf8) {}

    TJsonTextWriter::~TJsonTextWriter() {
        try {
            Flush();
        } catch (...) {
            // Destructors must not throw; Flush reports the error to whoever calls it.
        }
    }

    void TJsonTextWriter::ThrowInvalidUtf8() {
        throw kexception() << "JSON writer: invalid UTF-8";
    }

    void TJsonTextWriter::Flush() {
        if (Target_) {
            Writer_.FlushTo(Target_);
        }
    }
}  // namespace NJson

// Reads fuzzed bytes as a service answer through every operation's reader,
// and as a secret through the form escaping and the log masking.

#include <cstdint>
#include <cstdlib>

#include "internal/validation/remote.h"
#include "library/cpp/json/json_reader.h"

namespace {
    int HexValue(char c) {
        return c <= '9' ? c - '0' : c - 'A' + 10;
    }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TStringBuf text(reinterpret_cast<const char*>(data), size);

    NJson::TJsonValue root;
    if (NJson::ParseJson(text.data(), text.size(), &root)) {
        try {
            NValidation::ReadValidateAnswer(root);
        } catch (const NJson::TJsonException&) {
        }
        for (int operation = 0; operation < 2; ++operation) {
            NJson::TJsonValue copy = root;
            try {
                operation == 0 ? (void)NValidation::ReadSslAnswer(copy) : (void)NValidation::ReadKnownAnswer(copy);
            } catch (const NJson::TJsonException&) {
            }
        }
    }

    // The escaped form holds only unreserved bytes and escapes, and reads back whole.
    const TString escaped = NValidation::EscapeFormValue(text);
    TString decoded;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '%') {
            if (i + 2 >= escaped.size()) {
                std::abort();
            }
            decoded += static_cast<char>(HexValue(escaped[i + 1]) * 16 + HexValue(escaped[i + 2]));
            i += 2;
        } else if (NValidation::IsServiceType(TStringBuf(&escaped[i], 1)) || escaped[i] == '~' || escaped[i] == '.') {
            decoded += escaped[i];
        } else {
            std::abort();
        }
    }
    if (decoded != text) {
        std::abort();
    }

    // Masking the first half's text out of the whole leaves it nowhere but
    // inside a mark.
    const TStringBuf hidden = text.substr(0, size / 2);
    const TStringBuf list[] = {hidden};
    const TString masked = NValidation::MaskHidden(text, list);
    const TStringBuf mark = "[hidden]";
    for (size_t at = hidden.empty() ? TString::npos : masked.find(hidden); at != TString::npos;
         at = masked.find(hidden, at + 1)) {
        bool inside = false;
        for (size_t m = masked.find(mark); m != TString::npos && m <= at && !inside; m = masked.find(mark, m + 1)) {
            inside = at + hidden.size() <= m + mark.size();
        }
        if (!inside) {
            std::abort();
        }
    }
    return 0;
}

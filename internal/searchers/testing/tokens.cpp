#include "internal/searchers/testing/tokens.h"

#include "internal/string_utils/common.h"
#include "library/cpp/string_utils/base64/codecs.h"
#include "util/string/printf.h"

namespace NSearchersTesting {
    using NSearchers::Crc32;
    using NSearchers::Crc32c;

    namespace {
        void PutBigEndian(TString& out, ui64 value, int width) {
            for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
                out.push_back(static_cast<char>((value >> shift) & 0xFF));
            }
        }

        // Header bytes of the OAuth bodies: a kind, an id, a client number.
        TString OAuthHeader(ui8 kind, ui32 client) {
            TString bytes;
            bytes.push_back(static_cast<char>(kind));
            PutBigEndian(bytes, 0x0102030405060708ull, 8);
            PutBigEndian(bytes, client, 4);
            return bytes;
        }

        TString Fill(size_t len, ui8 seed) {
            TString bytes;
            for (size_t i = 0; i < len; ++i) {
                bytes.push_back(static_cast<char>((i * 37 + seed * 11 + 5) & 0xFF));
            }
            return bytes;
        }
    }  // namespace

    TString Base64(TStringBuf bytes, bool urlSafe, bool padded) {
        TString out;
        out.resize((bytes.size() + 2) / 3 * 4);
        size_t len = 0;
        Base64EncodePlain(bytes.data(), bytes.size(), out.Detach(), &len);
        out.resize(len);
        if (urlSafe) {
            for (size_t i = 0; i < out.size(); ++i) {
                if (out[i] == '+') {
                    out[i] = '-';
                } else if (out[i] == '/') {
                    out[i] = '_';
                }
            }
        }
        if (!padded) {
            while (!out.empty() && out.back() == '=') {
                out.resize(out.size() - 1);
            }
        }
        return out;
    }

    TString OAuthForm0(ui8 kind, ui32 client) {
        const TString body = OAuthHeader(kind, client) + Fill(29 - 13, 1);
        return Base64(body, true, false);
    }

    TString OAuthNumbered(int form, ui8 seed) {
        const size_t decodedLen = form == 1 ? 41 : 43;
        TString body = OAuthHeader(1 + seed % 19, 4200 + seed);
        PutBigEndian(body, 0x1122334455667788ull + seed, 8);
        body += Fill(decodedLen - 4 - body.size(), seed);
        PutBigEndian(body, Crc32(body), 4);
        return "k" + TString(1, static_cast<char>('0' + form)) + "_" + Base64(body, true, false);
    }

    TString BrellinSession() {
        return "3:1712345678.5.0.1712345678000:AbCdEf:1a.100.2:1|1130000020853523.-1.0|61:10493.123456."
               "AbCdEfGhIjKlMnOpQrStUvWxYz0";
    }

    TString QvrTicket(TStringBuf kind, size_t signatureLen) {
        TString signature;
        const TStringBuf alphabet = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_";
        for (size_t i = 0; i < signatureLen; ++i) {
            signature.push_back(alphabet[(i * 7 + 3) % alphabet.size()]);
        }
        return "3:" + TString(kind) + ":CBAQ__8BIgYIexCAAQ:" + signature;
    }

    TString NimbraApiKey(ui8 seed) {
        TString bytes("\x01\x05\x4D", 3);
        bytes.push_back(static_cast<char>(0xC0 | (seed & 0x1F)));
        bytes += Fill(26, seed);
        return Base64(bytes, true, false);
    }

    TString NimbraDotted(char kind) {
        TString tail;
        const TStringBuf alphabet = "aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789_-";
        for (size_t i = 0; i < 86; ++i) {
            tail.push_back(alphabet[(i * 5 + 1) % alphabet.size()]);
        }
        return TString(1, kind) + "1.RjQ3AABnY2VxAATuwdq9Ixrw3kyJt8NzR2ZUHyM." + tail;
    }

    TString Jwt() {
        return "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
               "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
               "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
    }

    TString S3Signature() {
        return "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7";
    }

    TString RoboPasswordWithChecksum(TStringBuf body, TStringBuf checksum) {
        return "kv_" + TString(body) + "_QwErTyUpAsDfGhJkZx7_" + TString(checksum);
    }

    TString RoboPassword(TStringBuf body) {
        // Bodies are varied until the checksum has the eight digits the format needs.
        for (int attempt = 0;; ++attempt) {
            TString actualBody =
                body.empty() ? Base64(Fill(30, static_cast<ui8>(attempt)) + "Az", false, true) : TString(body);
            const TString head = "kv_" + actualBody + "_QwErTyUpAsDfGhJkZx7";
            const ui32 crc = Crc32(head);
            if (crc >= 10000000u) {
                char digits[16];
                snprintf(digits, sizeof(digits), "%u", crc);
                return head + "_" + digits;
            }
            if (!body.empty()) {
                return head + "_00000000";
            }
        }
    }

    TString HomoPassword(ui32 ts, TStringBuf notifyId, TStringBuf password, TStringBuf extraField) {
        TString meta;
        if (ts) {
            meta.push_back('\x0D');
            for (int i = 0; i < 4; ++i) {
                meta.push_back(static_cast<char>((ts >> (8 * i)) & 0xFF));
            }
        }
        if (!notifyId.empty()) {
            meta.push_back('\x12');
            meta.push_back(static_cast<char>(notifyId.size()));
            meta.append(notifyId);
        }
        meta.append(extraField);
        const TString head = "kh0:" + Base64(meta, true, false) + ":" + TString(password) + ":";
        char hex[16];
        snprintf(hex, sizeof(hex), "%08x", Crc32c(head));
        return head + hex;
    }
}  // namespace NSearchersTesting

/*
 * Handles the user information of an address and certificate host names. SplitKeyValueList reads
 * "name=value" pairs separated by ";" and fills cert and key with their percent-decoded values.
 * MatchCertHostname compares a name case-insensitively, with a "*" first label standing for
 * exactly one host label. AddressWithoutUserInfo cuts the user information and the character after
 * it out of the address.
 */
#include "library/cpp/kiv/https/names.h"

#include "library/cpp/kiv/location.h"
#include "util/generic/exception.h"
#include "util/string/ascii.h"
#include "util/string/hex.h"

namespace NKiv::NHttps {
    namespace {
        // User information is percent-encoded, so a path may hold the "/",
        // "@", ";" and "=" that would end the user information or a pair. A
        // stray "%" is refused rather than guessed at, and so is a zero byte,
        // which would cut the file name that OpenSSL opens.
        TString PercentDecoded(TStringBuf value) {
            TString result;
            result.reserve(value.size());
            for (size_t i = 0; i < value.size(); ++i) {
                if (value[i] != '%') {
                    result.push_back(value[i]);
                    continue;
                }
                // Two hex digits must follow: for "%41" (size 3, i = 0) i + 2 is 2, inside the
                // text.
                if (i + 2 >= value.size() || !IsAsciiHex(value[i + 1]) || !IsAsciiHex(value[i + 2])) {
                    kthrow kexception() << "bad percent-encoding in the address's user information";
                }
                // "%2F" gives 2 * 16 + 15 = 47, a "/".
                result.push_back(static_cast<char>(HexDigitValue(value[i + 1]) * 16 + HexDigitValue(value[i + 2])));
                i += 2;
            }
            // Checked after decoding, so "%00" is caught along with a raw zero byte.
            if (result.find('\0') != TString::npos) {
                kthrow kexception() << "a zero byte in the address's user information";
            }
            return result;
        }
    }  // namespace

    void SplitKeyValueList(TStringBuf text, TString& cert, TString& key) {
        while (!text.empty()) {
            const size_t end = text.find(';');
            const TStringBuf pair = text.substr(0, end);
            const size_t eq = pair.find('=');
            // A pair without "=" stops the parse, leaving the pairs after it unread.
            if (eq == TStringBuf::npos) {
                return;
            }
            const TStringBuf name = pair.substr(0, eq);
            const TStringBuf value = pair.substr(eq + 1);
            if (name == "cert") {
                cert = PercentDecoded(value);
            } else if (name == "key") {
                key = PercentDecoded(value);
            }
            if (end == TStringBuf::npos) {
                return;
            }
            text = text.substr(end + 1);
        }
    }

    bool MatchCertHostname(TStringBuf pattern, TStringBuf host) {
        const auto rest = [](TStringBuf text) {
            const size_t dot = text.find('.');
            return dot == TStringBuf::npos ? TStringBuf() : text.substr(dot + 1);
        };
        // The wildcard applies only when the whole first label is "*"; both sides then drop their
        // first label, so "*.example.com" and "a.example.com" compare "example.com" with
        // "example.com".
        if (pattern.substr(0, pattern.find('.')) == "*") {
            pattern = rest(pattern);
            host = rest(host);
        }
        // Unequal lengths fail at once, which also keeps the loop's indexing inside host.
        if (pattern.size() != host.size()) {
            return false;
        }
        for (size_t i = 0; i < pattern.size(); ++i) {
            if (AsciiToLower(pattern[i]) != AsciiToLower(host[i])) {
                return false;
            }
        }
        return true;
    }

    TString AddressWithoutUserInfo(TStringBuf addr) {
        const TParsedLocation location(addr);
        if (location.UserInfo.empty()) {
            return TString(addr);
        }
        const size_t from = static_cast<size_t>(location.UserInfo.data() - addr.data());
        return TString(addr.substr(0, from)) + TString(addr.substr(from + location.UserInfo.size() + 1));
    }
}  // namespace NKiv::NHttps

/*
 * Recognizes two kinds of token in scanned text and says which part of each to hide. Each class
 * passes its name, secret type and regular expressions to TWhole. For a match of pattern k, Check
 * applies tests the regex cannot express, and MaskRange returns the start and length of the part
 * to mask. The OAuth checks decode base64 and test a binary header, and the numbered kind also
 * checks a trailing checksum.
 */
#include "internal/searchers/brellin.h"

#include "internal/searchers/secret_types.h"
#include "internal/string_utils/common.h"
#include "library/cpp/string_utils/base64/base64.h"
#include "util/generic/exception.h"

namespace NSearchers {
    namespace {
        [[noreturn]] void ThrowUnexpectedPatternId(int line, size_t k) {
            throw TThrowLocation{"security/wardel/veskler/internal/searchers/brellin_oauth", line} + TSystemError()
                << "unexpected token pattern id: " << k;
        }

        // Byte 0 is 1 to 19, the 64-bit value at 1 is set and the 32-bit
        // value at 9 is 1 to 10,000,000. The caller makes sure 13 bytes exist.
        bool HasOAuthHeader(const TString& decoded) {
            // A first byte of 0 or of 20 fails here.
            const ui8 first = static_cast<ui8>(decoded[0]);
            if (first < 1 || first > 19) {
                return false;
            }
            if (ReadBigEndian64At(decoded.data(), decoded.size(), 1) == 0) {
                return false;
            }
            const ui32 number = ReadBigEndian32At(decoded.data(), decoded.size(), 9);
            return number >= 1 && number <= 10000000;
        }

        TStringBuf LastBytes(TStringBuf text, size_t n) {
            // When n is at least the size, the whole text comes back; asking for 22 bytes of a
            // 10-byte text returns all 10.
            return text.size() > n ? text.substr(text.size() - n) : text;
        }
    }  // namespace

    TBrellinSession::TBrellinSession(const TValidatorHolder* validator)
        : TWhole(validator, {"brellin-session", static_cast<ui32>(ESecretType::BrSession), Nothing()},
                 {"3\\:\\d{10}\\.\\d+\\.[0-9a-fA-F]{1,2}\\.(\\d+\\:[\\w\\-]+\\:[0-9a-fA-F]+|\\d+)(\\.[\\w:%\\-]+)*\\|"
                  "(\\d+\\.[\\d\\-]+\\.\\d+(\\.[\\w:%\\-]+)*\\|)+[\\w:%\\-]+\\.\\d+\\.[\\w\\-]{27}"}) {}

    // Only the part after the last dot, or the whole candidate when there is no dot, goes to
    // IsMixedCaseToken. For text shaped like the regex, that part is its final 27-character group.
    bool TBrellinSession::Check(size_t, TStringBuf candidate) const {
        if (candidate.empty()) {
            return false;
        }
        const size_t dot = candidate.rfind('.');
        const TStringBuf last = dot == TStringBuf::npos ? candidate : candidate.substr(dot + 1);
        return IsMixedCaseToken(last);
    }

    std::pair<size_t, size_t> TBrellinSession::MaskRange(size_t, TStringBuf capture) const {
        // The regex ends in [\w\-]{27}, so exactly that tail is masked: a 100-character capture
        // has positions 73 to 99 hidden.
        return {capture.size() - 27, 27};
    }

    TBrellinOAuth::TBrellinOAuth(const TValidatorHolder* validator)
        : TWhole(validator, {"brellin-oauth", static_cast<ui32>(ESecretType::BrOAuth), Nothing()},
                 {
                     "A[A-Za-z0-9_\\-]{37}[A-Za-z0-9]",
                     "k[0-9]_[A-Za-z0-9_\\-]{55}",
                     "k[0-9]_[A-Za-z0-9_\\-]{58}",
                     "1\\.\\d+\\.\\d+\\.\\d+\\.\\d+\\.\\d+\\.[\\w\\-]{16}\\.[\\w\\-]+\\.[\\w\\-]{22}",
                     "2\\.\\d+\\.\\d+\\.\\d+\\.\\d+\\.\\d+\\.\\d+\\.\\d+\\.[\\w\\-]{16}\\.[\\w\\-]+\\.[\\w\\-]{22}",
                 }) {}

    // k follows the constructor's pattern list. Pattern 0 is 39 characters, and patterns 1 and 2
    // are 58 and 61.
    bool TBrellinOAuth::Check(size_t k, TStringBuf candidate) const {
        switch (k) {
            case 0: {
                // substr(19) is the last 20 of the 39 characters, and a run of one repeated byte
                // there is refused. Thirty-nine base64 characters carry 29 whole bytes, which is
                // enough for the 28 required.
                if (candidate.size() != 39 || AllSameBytes(candidate.substr(19))) {
                    return false;
                }
                const TString decoded = Base64DecodeUnpadded(candidate);
                return decoded.size() >= 28 && HasOAuthHeader(decoded);
            }
            case 1:
                // "k", a digit, "_" and 55 more characters make 58; pattern 2 has three more, for
                // 61.
                return candidate.size() == 58 && CheckNumberedOAuthToken(candidate);
            case 2:
                return candidate.size() == 61 && CheckNumberedOAuthToken(candidate);
            case 3:
            case 4:
                // The five-number prefix alone is at least 11 characters. Requiring more than 70,
                // plus a last 22 that is not one repeated byte, refuses short or filler matches.
                return candidate.size() > 70 && !AllSameBytes(LastBytes(candidate, 22));
            default:
                ThrowUnexpectedPatternId(46, k);
        }
    }

    std::pair<size_t, size_t> TBrellinOAuth::MaskRange(size_t k, TStringBuf capture) const {
        switch (k) {
            case 0:
                // Start 18 and length 21 end at 39, so the first 18 characters stay visible and
                // the last 21 are masked.
                return {18, 21};
            case 1:
                // 31 + 27 = 58 and 34 + 27 = 61, so both numbered kinds mask their last 27
                // characters.
                return {31, 27};
            case 2:
                return {34, 27};
            case 3:
            case 4:
                // The same last 22 characters that Check requires not to be one repeated byte,
                // matching the regex's final [\w\-]{22}.
                return {capture.size() - 22, 22};
            default:
                ThrowUnexpectedPatternId(80, k);
        }
    }

    // Drops "k", the digit and "_", then decodes the rest. It needs the 13-byte header, a nonzero
    // 64-bit value at offset 13, and a big-endian checksum in the last 4 bytes equal to Crc32 of
    // all the bytes before it.
    bool CheckNumberedOAuthToken(TStringBuf candidate) {
        if (candidate.size() < 3 || AllSameBytes(LastBytes(candidate, 20))) {
            return false;
        }
        if (candidate[0] != 'k' || candidate[2] != '_') {
            return false;
        }
        const TString decoded = Base64DecodeUnpadded(candidate.substr(3));
        // The header and the trailing CRC must both fit.
        if (decoded.size() < 21 + 4 || !HasOAuthHeader(decoded) ||
            ReadBigEndian64At(decoded.data(), decoded.size(), 13) == 0) {
            return false;
        }
        // For a 58-character token, the 55 decoded characters give 41 bytes, so bodyLen is 37 and
        // the checksum is read from bytes 37 to 40.
        const size_t bodyLen = decoded.size() - 4;
        const ui32 expected = ReadBigEndian32At(decoded.data(), decoded.size(), bodyLen);
        const ui32 actual = Crc32(TStringBuf(decoded).substr(0, bodyLen));
        return expected == actual;
    }
}  // namespace NSearchers

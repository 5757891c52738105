/*
 * Accepts two kinds of generated passwords by their built-in checksums and masks them. The robot
 * form, "kv_" followed by a base64 body, a word and a decimal number, must split on '_' into four
 * parts. Its body must be mixed-case base64, and its number must be a nonzero CRC-32 of everything
 * before the last '_'. The human form, "kh0:", must split on ':' into four parts, hold a parsable
 * metadata record with a timestamp and notify id, and end in eight hex digits giving the
 * big-endian CRC-32C of the rest. Both forms mask everything after the second separator.
 */
#include "internal/searchers/generated_passwords.h"

#include "internal/searchers/secret_types.h"
#include "internal/string_utils/common.h"
#include "library/cpp/string_utils/base64/base64.h"
#include "pwdgen/pkg/pwd/meta.h"
#include "util/generic/exception.h"
#include "util/string/cast.h"
#include "util/string/hex.h"

namespace NSearchers {
    namespace {
        // Everything after the second separator (the word or password proper,
        // the last separator and the checksum); after the first when there is
        // only one; the whole capture when there is none.
        std::pair<size_t, size_t> MaskAfterSecond(TStringBuf capture, char separator) {
            size_t start = 0;
            // For example, in "a_b_c_d" with '_', start becomes 2 and then 4, so the mask is "c_d"
            // at offset 4 with length 3.
            for (int seen = 0; seen < 2; ++seen) {
                const size_t pos = capture.find(separator, start);
                if (pos == TStringBuf::npos) {
                    break;
                }
                start = pos + 1;
            }
            return {start, capture.size() - start};
        }

        bool HasValidMeta(TStringBuf encoded) {
            const TString decoded = Base64DecodeUnpadded(encoded);
            // Fewer than 8 decoded bytes are rejected before ParseMeta is tried.
            if (decoded.size() < 8) {
                return false;
            }
            NPwdGen::NPwd::TMeta meta;
            if (!NPwdGen::NPwd::ParseMeta(decoded, meta)) {
                return false;
            }
            // A parsed record still needs a nonzero Ts and a non-empty NotifyId.
            return meta.Ts != 0 && !meta.NotifyId.empty();
        }
    }  // namespace

    TBrRoboPassword::TBrRoboPassword(const TValidatorHolder* validator)
        : TWhole(validator, {"brrobo", static_cast<ui32>(ESecretType::BrRoboPassword), Nothing()},
                 {"kv_[A-Za-z0-9+/"
                  "]{40,}(?:={0,2})?_[QWERTYUPASDFGHJKLZXCVBNMqwertyuiopasdfghjkzxcvbnm1-9]{15,}_[0-9]{8,11}"}) {}

    bool TBrRoboPassword::Check(size_t, TStringBuf candidate) const {
        if (candidate.size() < 60) {
            return false;
        }
        // Empty parts are kept, so a doubled '_' gives five parts and is rejected.
        const TVector<TStringBuf> parts = SplitKeepEmpty(candidate, '_');
        if (parts.size() != 4) {
            return false;
        }
        const TStringBuf body = parts[1];
        // The length must be a multiple of four: 44 passes, 42 fails.
        if (body.empty() || body.size() % 4 != 0 || !IsMixedCaseOver(body, "+/=")) {
            return false;
        }
        // Parsed in 64 bits, so that an 11-digit checksum is rejected rather than thrown.
        ui64 checksum = 0;
        try {
            checksum = ParseUnsigned(parts[3].data(), parts[3].size(), ~ui64(0));
        } catch (const TFromStringException&) {
            return false;
        }
        // Zero is rejected, and so is anything above 32 bits, which no CRC-32 can equal.
        if (checksum == 0 || checksum > 0xFFFFFFFFull) {
            return false;
        }
        // The CRC covers everything before the last '_'; for a 68-byte candidate with a 10-digit
        // checksum, that is the first 57 bytes.
        return checksum == Crc32(candidate.substr(0, candidate.size() - parts[3].size() - 1));
    }

    std::pair<size_t, size_t> TBrRoboPassword::MaskRange(size_t, TStringBuf capture) const {
        return MaskAfterSecond(capture, '_');
    }

    TBrHomoPassword::TBrHomoPassword(const TValidatorHolder* validator)
        : TWhole(validator, {"brhomo", static_cast<ui32>(ESecretType::BrHomoPassword), Nothing()},
                 {"kh0:[A-Za-z0-9_-]{8,}:[A-Za-z0-9~!@#$%^*()_+{}?><;,.]{8,}:[a-f0-9]{8}"}) {}

    bool TBrHomoPassword::Check(size_t, TStringBuf candidate) const {
        if (candidate.size() < 16) {
            return false;
        }
        const TVector<TStringBuf> parts = SplitKeepEmpty(candidate, ':');
        if (parts.size() != 4 || !HasValidMeta(parts[1])) {
            return false;
        }
        TString checksum;
        try {
            // A malformed hex part throws, which counts as a failed check.
            checksum = HexDecode(parts[3]);
        } catch (const kexception&) {
            return false;
        }
        if (checksum.size() != 4 || checksum == TStringBuf("\0\0\0\0", 4)) {
            return false;
        }
        // The CRC-32C covers all but the last 8 characters, so the final ':' is included, unlike
        // the robot form's last '_'.
        const ui32 expected = ReadBigEndian32At(checksum.data(), checksum.size(), 0);
        return expected == Crc32c(candidate.substr(0, candidate.size() - 8));
    }

    std::pair<size_t, size_t> TBrHomoPassword::MaskRange(size_t, TStringBuf capture) const {
        return MaskAfterSecond(capture, ':');
    }
}  // namespace NSearchers

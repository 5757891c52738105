#include "internal/searchers/public_formats.h"

#include "internal/searchers/nimbra.h"
#include "internal/searchers/secret_types.h"
#include "internal/string_utils/common.h"
#include "library/cpp/string_utils/base64/base64.h"
#include "util/generic/exception.h"

namespace NSearchers {
    namespace {
        // The random tail length of each GitLab token form.
        constexpr size_t GitlabTailLength[] = {20, 40, 20};

        size_t GitlabTail(size_t k, int line) {
            if (k > 2) {
                throw TThrowLocation{"security/wardel/veskler/internal/searchers/gitlab", line} + TSystemError()
                    << "unexpected token pattern id: " << k;
            }
            return GitlabTailLength[k];
        }

        // The payload's last base64 quantum must decode to text ending in "}".
        bool PayloadEndsAsJson(TStringBuf payload) {
            const size_t rest = payload.size() % 4;
            TString quantum;
            if (rest == 0) {
                quantum = TString(payload.substr(payload.size() - 4));
            } else {
                quantum = TString(payload.substr(payload.size() - rest));
                quantum.append(4 - rest, '=');
            }
            const TString decoded = Base64Decode(quantum);
            return !decoded.empty() && decoded.back() == '}';
        }

        bool HeaderLooksLikeJson(TStringBuf header) {
            const TString decoded = Base64DecodeUnpadded(header);
            if (decoded.empty()) {
                return false;
            }
            return (decoded[0] == '{' || decoded.back() == '}') && decoded.Contains("\"alg\"");
        }
    }  // namespace

    TJwt::TJwt(const TValidatorHolder* validator)
        : TWhole(validator, {"jwt-token", static_cast<ui32>(ESecretType::JwtToken), true},
                 {"ey[JKL][A-Za-z0-9\\-_]{13,}\\.ey[JKL][A-Za-z0-9\\-_]{8,}\\.[A-Za-z0-9\\-_]{20,}"}) {}

    bool TJwt::Check(size_t, TStringBuf candidate) const {
        const TVector<TStringBuf> parts = SplitKeepEmpty(candidate, '.');
        if (parts.size() != 3) {
            return false;
        }
        const TStringBuf header = parts[0];
        const TStringBuf payload = parts[1];
        const TStringBuf signature = parts[2];
        if (AllSameBytes(signature.substr(signature.size() - signature.size() / 2))) {
            return false;
        }
        if (payload.size() < 2 || !payload.StartsWith("ey")) {
            return false;
        }
        return PayloadEndsAsJson(payload) && HeaderLooksLikeJson(header);
    }

    std::pair<size_t, size_t> TJwt::MaskRange(size_t, TStringBuf capture) const {
        return MaskAfterLastDot(capture);
    }

    TGitlab::TGitlab(const TValidatorHolder* validator)
        : TWhole(validator, {"gitlab", static_cast<ui32>(ESecretType::Gitlab), false},
                 {
                     "glpat-[0-9a-zA-Z\\-\\_]{20}",
                     "glptt-[0-9a-f]{40}",
                     "GR1348941[0-9a-zA-Z\\-\\_]{20}",
                 }) {}

    bool TGitlab::Check(size_t k, TStringBuf candidate) const {
        const size_t tail = GitlabTail(k, 43);
        return !AllSameBytes(candidate.size() > tail ? candidate.substr(candidate.size() - tail) : candidate);
    }

    std::pair<size_t, size_t> TGitlab::MaskRange(size_t k, TStringBuf capture) const {
        const size_t tail = GitlabTail(k, 52);
        return capture.size() >= tail ? std::pair<size_t, size_t>{capture.size() - tail, tail}
                                      : std::pair<size_t, size_t>{0, capture.size()};
    }

    // No separator rewrite: a percent-encoded ":" or "." does not match here.
    TUrlPassword::TUrlPassword(const TValidatorHolder* validator)
        : TWhole(validator, {"url-password", static_cast<ui32>(ESecretType::UrlPassword), false},
                 {"[a-z0-9]{3,20}://[a-zA-Z0-9_\\-]{3,20}:[^$][^:@/\\s]{3,40}@[a-z0-9.\\-]{10,}"}, false) {}

    bool TUrlPassword::Check(size_t, TStringBuf) const {
        return true;
    }

    std::pair<size_t, size_t> TUrlPassword::MaskRange(size_t, TStringBuf capture) const {
        if (capture.empty()) {
            return {0, 0};
        }
        const size_t firstSlash = capture.find('/');
        const size_t secondSlash = firstSlash == TStringBuf::npos ? firstSlash : capture.find('/', firstSlash + 1);
        const size_t colon = secondSlash == TStringBuf::npos ? secondSlash : capture.find(':', secondSlash + 1);
        const size_t at = colon == TStringBuf::npos ? colon : capture.find('@', colon + 1);
        if (at == TStringBuf::npos) {
            return {0, capture.size()};
        }
        return {colon + 1, at - colon - 1};
    }
}  // namespace NSearchers

// Speed of the validator beside plain baselines:
//
// - a cache hit of Validate beside a lookup in a mutex-guarded
//   std::unordered_map that copies the stored result out, as Validate does;
// - a cache miss, one round trip through "full" to nginx on loopback (the
//   request text, the wait, the JSON answer read into a result), beside
//   libcurl posting the same form on a kept connection (target: at most 1.5).
//
// Sides alternate for `rounds` rounds; each prints its best time per call.
//
//   build/bench/validation_bench [rounds]

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bench/side_by_side.h"
#include "internal/validation/remote.h"
#include "internal/validation/validator.h"
#include "library/cpp/kiv/http/testing/peers.h"

namespace {
    using NBench::Check;

    size_t Discard(char*, size_t size, size_t count, void* total) {
        *static_cast<size_t*>(total) += size * count;
        return size * count;
    }

    // Times `calls` calls of each side, alternating, and prints the best time per call.
    void Report(const char* subject, const char* baseline, size_t calls, const std::function<void()>& ours,
                const std::function<void()>& base, int rounds, const char* target) {
        const NBench::TBestTimes best = NBench::BestOfAlternating(ours, base, rounds);
        std::printf("%-34s %10.3f us   %-34s %10.3f us   ratio %5.2f  %s\n", subject, best.Subject / calls * 1e6,
                    baseline, best.Baseline / calls * 1e6, best.Subject / best.Baseline, target);
    }
}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    NHttpTesting::TNginx nginx(100000000);
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/api/v1/";
    NValidation::TValidator validator(false, base.c_str(), "", "");
    Check(validator.Validate("pat", "hit-secret") && validator.Validate("pat", "hit-secret")->Valid, "first answer");

    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const NValidation::TResult>> map;
    map.emplace("3:pathit-secret", std::make_shared<NValidation::TResult>(*validator.Validate("pat", "hit-secret")));

    size_t misses = 0;
    CURL* curl = curl_easy_init();
    size_t received = 0;
    const std::string url = base + "validate/pat";
    std::string form;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);

    constexpr size_t Hits = 200000;
    constexpr size_t Misses = 2000;
    Report(
        "Validate hit", "mutex + unordered_map hit", Hits,
        [&] {
            for (size_t i = 0; i < Hits; ++i) {
                Check(validator.Validate("pat", "hit-secret").has_value(), "hit");
            }
        },
        [&] {
            for (size_t i = 0; i < Hits; ++i) {
                std::shared_ptr<const NValidation::TResult> found;
                {
                    const std::string key = "3:pathit-secret";
                    std::lock_guard<std::mutex> lock(mutex);
                    found = map.find(key)->second;
                }
                const NValidation::TResult copy = *found;
                Check(copy.Valid, "map hit");
            }
        },
        rounds, "(for information)");
    Report(
        "Validate miss (full, loopback)", "libcurl POST, kept connection", Misses,
        [&] {
            for (size_t i = 0; i < Misses; ++i) {
                const std::string secret = "miss-" + std::to_string(misses++);
                Check(validator.Validate("pat", secret.c_str()).has_value(), "miss");
            }
        },
        [&] {
            for (size_t i = 0; i < Misses; ++i) {
                form = "secret=" + std::string(NValidation::EscapeFormValue(("miss-" + std::to_string(misses++)).c_str()));
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
                Check(curl_easy_perform(curl) == CURLE_OK, "curl");
            }
        },
        rounds, "(target: at most 1.5)");
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    return 0;
}

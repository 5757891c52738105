/*
 * Tests TValidator without a reachable service. It checks the default validator's settings, that
 * building one leaves no thread, descriptor or output behind, the empty-type error, and the cache
 * key format. It also makes calls against a loopback port that refuses connections, alone and from
 * four threads. A last test checks that a copied TResult stands apart from the shared one it came
 * from.
 */
#include "internal/validation/validator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/validation/validator_cache.h"
#include "library/cpp/kiv/testing/sockets.h"
#include "util/generic/exception.h"

using namespace NValidation;

namespace {
    size_t CountEntries(const char* dir) {
        // Counts the entries of a /proc directory, used to compare the process's threads and
        // descriptors before and after.
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
            ++count;
        }
        return count;
    }

    // A validator whose service refuses every connection: every call fails
    // on loopback, and no name is looked up.
    THolder<IValidator> RefusedValidator() {
        const std::string base = "http://127.0.0.1:" + std::to_string(NKivTesting::KernelPort()) + "/api/v1/";
        return MakeHolder<TValidator>(false, TString(base.c_str()), TString(), TString());
    }
}  // namespace

TEST(ValidatorTest, DefaultValidatorSettings) {
    const THolder<IValidator> holder = MakeDefaultValidator();
    const auto* validator = dynamic_cast<const TValidator*>(holder.get());
    ASSERT_NE(validator, nullptr);
#ifdef VESKLER_VALIDATION_PLAIN_HTTP
    const std::string base = std::string("http://") + VESKLER_VALIDATION_HOST + "/api/v1/";
#else
    const std::string base = std::string("https://") + VESKLER_VALIDATION_HOST + "/api/v1/";
#endif
    EXPECT_FALSE(validator->SkipKnown());
    EXPECT_EQ(validator->BaseUrl(), TString(base.c_str()));
    EXPECT_EQ(validator->ValidateUrl(), TString((base + "validate/").c_str()));
    EXPECT_TRUE(validator->HostValue().empty());
    EXPECT_TRUE(validator->InternalToken().empty());
    // Empty settings share the static empty string.
    EXPECT_EQ(validator->HostValue().RefCount(), 0);
    EXPECT_EQ(validator->InternalToken().RefCount(), 0);
}

TEST(ValidatorTest, BuildingAndDestroyingLeavesNoTrace) {
    // Output is captured so that any writing during building shows up as a non-empty capture.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // These counts, taken before the loop, are compared after three validators have been built and
    // destroyed.
    const size_t threads = CountEntries("/proc/self/task");
    const size_t descriptors = CountEntries("/proc/self/fd");
    for (int i = 0; i < 3; ++i) {
        THolder<IValidator> validator = MakeDefaultValidator();
        validator.reset();
    }
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ValidatorTest, EmptyTypeIsRefusedWhateverTheSecret) {
    const THolder<IValidator> validator = MakeDefaultValidator();
    for (const TStringBuf secret : {TStringBuf(), TStringBuf("secret")}) {
        // errno is set just before the call; the test expects the exception's status to equal it.
        errno = 2;
        try {
            validator->Validate("", secret);
            ADD_FAILURE() << "no exception for secret '" << secret << "'";
        } catch (const TSystemError& e) {
            const std::string what = e.what();
            EXPECT_EQ(e.Status(), 2);
            // rfind from position 0 matches only at the start, so this checks a prefix.
            EXPECT_EQ(what.rfind("(Error 2: ", 0), 0u) << what;
            const std::string tail = ") internal/validation/validator:48: call remote validation with empty type";
            EXPECT_TRUE(what.ends_with(tail)) << what;
        }
    }
}

TEST(ValidatorTest, EmptySecretIsAsked) {
    const THolder<IValidator> validator = RefusedValidator();
    // An empty secret is not refused like an empty type; it is sent, and the refused connection
    // gives Nothing.
    EXPECT_EQ(validator->Validate("gitlab", ""), Nothing());
}

TEST(ValidatorTest, UnansweredPairStaysEmpty) {
    const THolder<IValidator> validator = RefusedValidator();
    for (int i = 0; i < 2; ++i) {
        // The second call gets the remembered absence and still returns Nothing.
        EXPECT_EQ(validator->Validate("gitlab", "glpat-secret"), Nothing());
    }
}

TEST(ValidatorTest, KeyIsTypeLengthTypeAndSecret) {
    const THolder<IValidator> holder = MakeDefaultValidator();
    // MakeKey reads none of the owner's settings; the default validator only supplies the owner
    // pointer.
    const TValidatorCache cache(dynamic_cast<const TValidator*>(holder.get()));
    const std::vector<std::pair<std::pair<TStringBuf, TStringBuf>, TStringBuf>> cases = {
        {{"ab", "c"}, "2:abc"},
        {{"a", "bc"}, "1:abc"},
        {{"type", ""}, "4:type"},
        {{"t", TStringBuf("\0s", 2)}, TStringBuf("1:t\0s", 5)},
        {{"0123456789", "1:x"}, "10:01234567891:x"},
    };
    // The length prefix keeps the last case readable: 10, then the ten-byte type, then the secret
    // "1:x".
    for (const auto& [args, key] : cases) {
        EXPECT_EQ(cache.MakeKey(args.first, args.second), key) << key;
    }
}

TEST(ValidatorTest, KnownCheckWithoutTokenHasNoAnswer) {
    const THolder<IValidator> validator = MakeDefaultValidator();
    EXPECT_EQ(validator->CheckKnown("git", "secret"), std::make_pair(false, false));
}

TEST(ValidatorTest, ConcurrentValidateCallsShareOneValidator) {
    const THolder<IValidator> validator = RefusedValidator();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&validator, t] {
            for (int i = 0; i < 1500; ++i) {
                // 1200 distinct secrets exceed the cache's 1000 entries, so evictions happen while
                // the threads share the cache.
                const TString secret(std::to_string((i * 13 + t) % 1200));
                EXPECT_EQ(validator->Validate("type", secret), Nothing());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST(ValidatorTest, ResultCopyIsIndependentOfItsSource) {
    auto source = std::make_shared<TResult>();
    source->Valid = true;
    source->System = "gitlab";
    source->Owners = {"alice", "bob"};
    source->AdditionalInfo.GetOrInsert("scope") = NJson::TJsonValue("api");

    TResult copy = *source;
    // The copy shares the string's storage with the source, yet later changes to the copy and the
    // source's release leave the copy intact.
    EXPECT_EQ(copy.System.data(), source->System.data());
    copy.Owners.push_back("carol");
    copy.AdditionalInfo.GetOrInsert("scope") = NJson::TJsonValue("read");
    source.reset();

    EXPECT_TRUE(copy.Valid);
    EXPECT_EQ(copy.System, "gitlab");
    EXPECT_EQ(copy.Owners.size(), 3u);
    EXPECT_EQ(copy.AdditionalInfo.Lookup("scope").GetString(), "read");
}

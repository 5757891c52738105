// Many threads scheduling and cancelling "pakrel" requests at once: every
// handle gets exactly one answer. And a server answering a great many requests
// without any cancel keeps its bookkeeping bounded.

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/location.h"
#include "library/cpp/kiv/pakrel/pakrel.h"
#include "util/system/sanitizers.h"

using namespace NKiv;

namespace {
#if defined(VESKLER_ADDRESS_SANITIZER) || defined(VESKLER_THREAD_SANITIZER)
    // Sanitizer builds run fewer requests. Requests is split evenly over Threads: 2000 / 8 = 250
    // or 10000 / 8 = 1250 per thread.
    constexpr int Requests = 2000;
    constexpr int Served = 10000;
#else
    constexpr int Requests = 10000;
    constexpr int Served = 100000;
#endif
    constexpr int Threads = 8;

    // Replies with a copy of the payload.
    class TEcho: public IOnRequest {
    public:
        void OnRequest(IRequestRef request) override {
            IRequest::TData reply(request->Data().begin(), request->Data().end());
            request->SendReply(reply);
        }
    };

    // Counts the answers each handle gets.
    class TCounting: public IAnswerCallback {
    public:
        void OnAnswer(THandle* handle) override {
            // The mutex guards the map against answers counted at the same time.
            std::lock_guard<std::mutex> g(Lock);
            ++Answers[handle];
        }
        void OnWaitDone() override {}
        void OnHandleDestroyed(THandle*) override {}

        std::mutex Lock;
        THashMap<THandle*, int> Answers;
    };

    TString AddrOf(const IRequesterRef& server) {
        return "pakrel://127.0.0.1:" + TString(std::to_string(NPakRel::ServerPort(*server)).c_str()) + "/e";
    }
}  // namespace

TEST(PakrelStress, EveryHandleIsAnsweredOnceUnderCancels) {
    TEcho echo;
    IRequesterRef server = ProtocolFactory()->Protocol("pakrel")->CreateRequester(&echo, TParsedLocation("pakrel://*:0"));
    const TString addr = AddrOf(server);
    IProtocol* pakrel = ProtocolFactory()->Protocol("pakrel");
    TCounting counting;
    TVector<TVector<THandleRef>> handles(Threads);
    TVector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            // Seeded by the thread index, so each thread draws the same cancel pattern on every
            // run.
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < Requests / Threads; ++i) {
                THandleRef h = pakrel->ScheduleRequest(TMessage(addr, "x"), &counting, nullptr);
                handles[t].push_back(h);
                // About half of the handles are cancelled right after scheduling, racing the
                // reply.
                if (random() % 2) {
                    h->Cancel();
                }
                if (random() % 16 == 0 && i > 8) {
                    // The i > 8 check makes sure a few handles exist before one is picked at
                    // random.
                    handles[t][random() % handles[t].size()]->Cancel();  // a late cancel, maybe of an answered one
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    size_t answered = 0;
    for (auto& list : handles) {
        for (THandleRef& h : list) {
            TResponseRef answer;
            // The test expects every handle, cancelled or not, to complete before this deadline.
            if (h->Wait(answer, DeadlineAfter(60000000))) {
                ++answered;
            }
        }
    }
    // The number actually scheduled, e.g. 1250 * 8 = 10000.
    EXPECT_EQ(answered, static_cast<size_t>(Requests / Threads * Threads));
    std::lock_guard<std::mutex> g(counting.Lock);
    // Each completed handle must reach OnAnswer exactly once.
    EXPECT_EQ(counting.Answers.size(), answered);
    for (const auto& [handle, count] : counting.Answers) {
        EXPECT_EQ(count, 1);
    }
}

TEST(PakrelStress, ServedRequestsWithoutCancelsKeepTheServerBounded) {
    TEcho echo;
    IRequesterRef server = ProtocolFactory()->Protocol("pakrel")->CreateRequester(&echo, TParsedLocation("pakrel://*:0"));
    const TString addr = AddrOf(server);
    // Requests go out in windows of 64, and each window is awaited in full before the next is
    // sent.
    constexpr int InFlight = 64;
    TVector<THandleRef> window;
    size_t most = 0;
    for (int i = 0; i < Served; ++i) {
        window.push_back(Request(TMessage(addr, "p")));
        if (window.size() == InFlight) {
            for (THandleRef& h : window) {
                TResponseRef answer;
                ASSERT_TRUE(h->Wait(answer, DeadlineAfter(30000000)));
                ASSERT_FALSE(answer->Error) << answer->Error->Text;
            }
            window.clear();
            // Sampled after each window. Flags of finished requests are pruned only at the
            // server's next report, so the count can lag behind the window.
            most = std::max(most, NPakRel::NPrivate::CancelFlagCount(*server));
        }
    }
    // Allows 4 * 64 = 256 flags, far below the 100000 a map that is never pruned would reach. The
    // last 100000 - 1562 * 64 = 32 requests are never waited for.
    EXPECT_LE(most, static_cast<size_t>(4 * InFlight));
}

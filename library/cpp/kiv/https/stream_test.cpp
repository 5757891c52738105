// The adaptor's wait for the kernel to have sent a request: over a loopback
// TCP connection whose receiver reads nothing, so that sent bytes stay
// queued until the peer drains them, answers or the request is cancelled.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "library/cpp/coroutine/engine/impl.h"
#include "library/cpp/kiv/https/exception.h"
#include "library/cpp/kiv/https/stream.h"
#include "util/network/socket.h"

namespace {
    using namespace NKiv::NHttps;

    // A connected pair over 127.0.0.1 with small buffers; the sender is non-blocking.
    struct TPair {
        TPair() {
            TSocketHandle listener(socket(AF_INET, SOCK_STREAM, 0));
            const int small = 4096;
            setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                listen(listener, 1) != 0 ||
                getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                kthrow TSystemError() << "listen";
            }
            Sender = TSocketHandle(socket(AF_INET, SOCK_STREAM, 0));
            setsockopt(Sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
            if (connect(Sender, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                kthrow TSystemError() << "connect";
            }
            Receiver = TSocketHandle(accept(listener, nullptr, nullptr));
            fcntl(Sender, F_SETFL, fcntl(Sender, F_GETFL) | O_NONBLOCK);
        }

        // Writes until the kernel takes no more: the receiver's window and
        // the sender's buffer are full.
        void Fill() {
            const std::string chunk(4096, 'q');
            while (send(Sender, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
        }

        int Queued() const {
            int queued = 0;
            ioctl(Sender, TIOCOUTQ, &queued);
            return queued;
        }

        TSocketHandle Sender;
        TSocketHandle Receiver;
    };

    TEST(HttpsStream, WaitSendComplete) {
        enum EPeer { Nothing, Answers, Drains, Cancels };
        const struct {
            const char* Name;
            bool Fill;
            EPeer Peer;
            std::string Outcome;  // "returned" or the failure
            bool QueueLeft;       // bytes still queued when the wait ended
        } cases[] = {
            {"empty queue", false, Nothing, "returned", false},
            {"peer answers", true, Answers, "returned", true},
            {"peer drains", true, Drains, "returned", false},
            {"request cancelled", true, Cancels, "125", true},
        };
        for (const auto& c : cases) {
            TPair pair;
            if (c.Fill) {
                pair.Fill();
                ASSERT_GT(pair.Queued(), 0) << c.Name;
            }
            TIntrusivePtr<NKiv::TSimpleHandle> handle(
                new NKiv::TSimpleHandle(NKiv::TMessage("https://h", ""), nullptr, nullptr));
            TContBIO bio(pair.Sender, handle.Get());
            // The peer acts only after the wait has begun; `acted` orders the two.
            std::atomic<bool> waiting{false};
            std::atomic<bool> acted{false};
            std::thread peer([&] {
                while (!waiting.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                acted.store(c.Peer != Nothing);
                if (c.Peer == Answers) {
                    send(pair.Receiver, "H", 1, MSG_NOSIGNAL);
                } else if (c.Peer == Drains) {
                    char buf[65536];
                    while (pair.Queued() > 0 && recv(pair.Receiver, buf, sizeof(buf), MSG_DONTWAIT) != 0) {
                    }
                } else if (c.Peer == Cancels) {
                    handle->Cancel();
                }
            });
            std::string outcome;
            bool actedFirst = false;
            TContExecutor executor(64 << 10);
            executor.Create(
                [&](TCont* cont) {
                    bio.SetCont(cont);
                    waiting.store(true);
                    try {
                        bio.WaitSendComplete();
                        outcome = "returned";
                    } catch (const TSystemError& e) {
                        outcome = std::to_string(e.Status());
                    }
                    actedFirst = acted.load();
                },
                "wait");
            executor.RunScheduler();
            waiting.store(true);
            peer.join();
            EXPECT_EQ(outcome, c.Outcome) << c.Name;
            EXPECT_EQ(actedFirst, c.Peer != Nothing) << c.Name;
            EXPECT_EQ(pair.Queued() > 0, c.QueueLeft) << c.Name;
        }
    }

    // A peer that answers and resets before the reader's executor looks
    // again: the poller tells both at once, and the bytes come first, for
    // the wait for the request to go out and for the read alike.
    TEST(HttpsStream, BytesBeforeAResetAreReadFirst) {
        for (const bool waitFirst : {false, true}) {
            const char* what = waitFirst ? "wait, then read" : "read";
            TPair pair;
            if (waitFirst) {
                pair.Fill();
            }
            TContBIO bio(pair.Sender, nullptr);
            std::string got;
            std::string failure;
            TContExecutor executor(64 << 10);
            executor.Create(
                [&](TCont* cont) {
                    bio.SetCont(cont);
                    try {
                        if (waitFirst) {
                            bio.WaitSendComplete();
                        }
                        char buf[16];
                        ui64 n = 0;
                        while (bio.Read(buf, sizeof(buf), &n) == 1 && n > 0) {
                            got.append(buf, n);
                        }
                        failure = std::to_string(bio.TakeStatus());
                    } catch (const TSystemError& e) {
                        failure = "threw " + std::to_string(e.Status());
                    }
                },
                "reader");
            // Runs once the reader waits, before the executor polls again.
            executor.Create(
                [&](TCont*) {
                    send(pair.Receiver, "answer", 6, MSG_NOSIGNAL);
                    const linger reset{1, 0};
                    setsockopt(pair.Receiver, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                    pair.Receiver.Close();
                },
                "peer");
            executor.RunScheduler();
            EXPECT_EQ(got, "answer") << what;
            // Then the end of the stream or the reset, as the kernel tells it.
            EXPECT_TRUE(failure == "0" || failure == std::to_string(ECONNRESET)) << what << ": " << failure;
        }
    }

    TEST(HttpsStream, WaitSendCompleteNeedsACoroutine) {
        TPair pair;
        TContBIO bio(pair.Sender, nullptr);
        try {
            bio.WaitSendComplete();
            ADD_FAILURE() << "waited without a coroutine";
        } catch (const TSslException& e) {
            EXPECT_STREQ(e.what(), "library/cpp/kiv/https:875: No cont available");
        }
    }
}  // namespace

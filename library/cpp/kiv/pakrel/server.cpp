/*
 * Serves the "pakrel" scheme: the UDP requester reports each incoming request to TEventsHandler,
 * which wraps it in a TRequest and passes it to the caller's IOnRequest callback. Each request
 * gets a cancel flag, kept in a map by request id. A client cancel sets that flag, and a reply to
 * a cancelled request is then dropped. A request that replies or is destroyed queues its id from
 * any thread, and the handler prunes those ids from the map at its next report. Stopping clears
 * the handler's server pointer and waits out a callback in progress, while live requests keep the
 * TServer object alive through their references.
 */
#include "library/cpp/kiv/pakrel/server.h"

#include <time.h>

#include <atomic>

#include "library/cpp/kiv/pakrel/pakrel.h"
#include "library/cpp/lockfree/queue.h"
#include "library/cpp/pakrel/udp_http/udp_http.h"
#include "util/generic/exception.h"
#include "util/generic/hash.h"
#include "util/stream/debug.h"
#include "util/system/fatal.h"

namespace NPakRel {
    namespace {
        using NKivPakrel::IEventsCollector;
        using NKivPakrel::TIncomingUdpRequest;

        // Shared by the map and the TRequest through the reference count, so erasing the map entry
        // leaves the request's flag readable; 0 means live, 1 cancelled.
        struct TCancelFlag: public TThrRefBase {
            std::atomic<ui64> Canceled{0};
        };

        class TServer;

        // The server requester's reports: requests to the callback, client
        // cancels to the requests' flags.
        class TEventsHandler: public IEventsCollector {
        public:
            explicit TEventsHandler(TServer* server) noexcept : Server_(server) {}

            void OnIncomingRequest(TIncomingUdpRequest* request) override;
            // This handler only serves, so a response or an ack report is rejected with K_FAIL.
            void AddResponse(NKivPakrel::TUdpRequestResult*) override {
                K_FAIL("unexpected response in kiv pakrel server");
            }
            // Prunes first, so a cancel for an already finished id finds nothing; an id missing
            // from the map is ignored.
            void OnRequestCanceled(const TGUID& reqId) override {
                PruneFinished();
                auto it = CancelFlags_.find(reqId);
                if (it != CancelFlags_.end()) {
                    it->second->Canceled.store(1, std::memory_order_release);
                }
            }
            void AddRequestAck(const TGUID&) override { K_FAIL("unexpected acc in kiv pakrel server"); }

            // Any thread: the request was answered or dropped.
            void Finished(const TGUID& reqId) { FinishedRequests_.Enqueue(MakeHolder<TGUID>(reqId)); }

            // Stops handing requests to the callback and waits out a call in progress.
            void Detach() noexcept {
                // Cleared before the lock is taken: OnIncomingRequest loads the pointer only while
                // holding Lock_, so once Detach gets the lock any later call sees null and
                // returns.
                Server_.store(nullptr, std::memory_order_release);
                ui64 expected = 0;
                // A failed exchange writes the current value into expected, so it is reset to 0
                // before each retry; between tries the thread sleeps 100000 ns.
                while (!Lock_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
                    expected = 0;
                    timespec pause{0, 100000};
                    // When interrupted, nanosleep writes the time left back into pause, so the
                    // loop sleeps out the rest.
                    while (nanosleep(&pause, &pause) != 0) {
                    }
                }
                // Released at once: the lock was taken only to learn that no callback is inside.
                Lock_.store(0, std::memory_order_release);
            }

            // Reads the size copied at each prune or insert, so other threads never touch the map
            // itself.
            size_t CancelFlagCount() const noexcept { return FlagCount_.load(std::memory_order_relaxed); }

        private:
            // Forgets the flags of finished requests, at every report, so they
            // stay bounded with or without cancels.
            void PruneFinished() {
                THolder<TGUID> id;
                while (FinishedRequests_.Dequeue(&id)) {
                    CancelFlags_.erase(*id);
                }
                FlagCount_.store(CancelFlags_.size(), std::memory_order_relaxed);
            }
            void AcquireLock() noexcept {
                ui64 expected = 0;
                // Test-and-test-and-set: after a failed exchange it spins on plain loads, with the
                // x86 pause hint, until the lock reads free, then retries.
                while (!Lock_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
                    expected = 0;
                    while (Lock_.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
                        __builtin_ia32_pause();
#endif
                    }
                }
            }

            // Filled from any thread by Finished and drained only by PruneFinished.
            TLockFreeQueue<THolder<TGUID>> FinishedRequests_;
            // Touched only inside the handler's reports, never from TRequest.
            THashMap<TGUID, TIntrusivePtr<TCancelFlag>> CancelFlags_;
            std::atomic<ui64> Lock_{0};
            // Null after Detach.
            std::atomic<TServer*> Server_;
            std::atomic<size_t> FlagCount_{0};
        };

        class TServer: public TThrRefBase {
        public:
            explicit TServer(NKiv::IOnRequest* callback) : OnRequest_(callback), Handler_(MakeIntrusive<TEventsHandler>(this)) {}
            // Stop returns at once if it already ran or Start never ran.
            ~TServer() override { Stop(); }

            void Start(int port) {
                UdpHttp_ = NKivPakrel::CreateUdpHttp(port, Handler_, -1);
                UdpHttp_->SetCancelReporting();
            }

            // After it no request reaches the callback and no answer is sent.
            void Stop() noexcept {
                if (Stopped_ || !UdpHttp_) {
                    return;
                }
                Stopped_ = true;
                // The requester stops without waiting; Detach then blocks until any running
                // callback returns, so none starts afterwards.
                UdpHttp_->StopNoWait();
                Handler_->Detach();
            }

            NKiv::IOnRequest* const OnRequest_;
            const TIntrusivePtr<TEventsHandler> Handler_;
            TIntrusivePtr<NKivPakrel::IRequester> UdpHttp_;

        private:
            bool Stopped_ = false;
        };

        class TRequest: public NKiv::IRequest {
        public:
            TRequest(THolder<TIncomingUdpRequest> request, TIntrusivePtr<TCancelFlag> flag, TIntrusivePtr<TServer> server)
                : Request_(std::move(request))
                , CancelFlag_(std::move(flag))
                , Server_(std::move(server)) {}

            // A request dropped without a reply still queues its id, so its flag is pruned. After
            // SendReply, Server_ is null and the id is not queued twice.
            ~TRequest() override {
                if (Server_) {
                    Server_->Handler_->Finished(Request_->ReqId);
                }
            }

            TStringBuf Scheme() const override { return "pakrel"; }
            TString RemoteHost() const override {
                if (RemoteHost_.empty()) {
                    NPakrel::TUdpAddress peer = Request_->PeerAddress;
                    peer.ScopeId = 0;
                    const TString text = NPakrel::FormatUdpAddress(peer);
                    const size_t colon = text.rfind(':');
                    RemoteHost_ = colon == TString::npos ? TString() : text.substr(0, colon);
                }
                return RemoteHost_;
            }
            TStringBuf Service() const override { return Request_->Url; }
            TStringBuf Data() const override { return TStringBuf(Request_->Data.data(), Request_->Data.size()); }
            TStringBuf RequestId() const override {
                // The GUID's raw words as bytes, not a printable form.
                return TStringBuf(reinterpret_cast<const char*>(Request_->ReqId.Words), sizeof(Request_->ReqId.Words));
            }
            bool Canceled() const override { return CancelFlag_->Canceled.load(std::memory_order_acquire) != 0; }

            void SendReply(TData& data) override {
                // Moving Server_ out makes a second SendReply return early and keeps the
                // destructor from queuing the id again.
                TIntrusivePtr<TServer> server = std::move(Server_);
                if (!server) {
                    return;  // answered already
                }
                server->Handler_->Finished(Request_->ReqId);
                // A reply to a cancelled request is dropped, though its id is still marked
                // finished.
                if (!Canceled()) {
                    server->UdpHttp_->SendResponse(Request_->ReqId, &data);
                }
            }
            // The protocol carries no error answers: the client waits until it cancels.
            void SendError(i32, const TString&) override {}

        private:
            THolder<TIncomingUdpRequest> Request_;
            mutable TString RemoteHost_;
            TIntrusivePtr<TCancelFlag> CancelFlag_;
            // Keeps the TServer alive for as long as the request lives, even after Stop.
            TIntrusivePtr<TServer> Server_;
        };

        void TEventsHandler::OnIncomingRequest(TIncomingUdpRequest* record) {
            // Owns the record from here: each return path frees it unless it moves into a
            // TRequest.
            THolder<TIncomingUdpRequest> request(record);
            PruneFinished();
            auto flag = MakeIntrusive<TCancelFlag>();
            // Registered before the callback runs, so a cancel that arrives during the callback
            // can find it.
            CancelFlags_[request->ReqId] = flag;
            FlagCount_.store(CancelFlags_.size(), std::memory_order_relaxed);
            // Held across the whole callback; Detach waits on it.
            AcquireLock();
            TServer* server = Server_.load(std::memory_order_acquire);
            if (!server) {
                Lock_.store(0, std::memory_order_release);
                return;
            }
            // An exception from building the request or from the callback is written to the debug
            // stream and swallowed, so the lock below is always released.
            try {
                NKiv::IRequestRef ref(new TRequest(std::move(request), flag, TIntrusivePtr<TServer>(server)));
                server->OnRequest_->OnRequest(std::move(ref));
            } catch (...) {
                *DebugOutputStream() << "ignore exc.: " << CurrentExceptionText() << "\n";
                DebugOutputStream()->Flush();
            }
            Lock_.store(0, std::memory_order_release);
        }

        // What the caller holds: dropping it stops the server.
        class TRequesterAutoShutdown: public NKiv::IRequester {
        public:
            explicit TRequesterAutoShutdown(TIntrusivePtr<TServer> server) noexcept : Server_(std::move(server)) {}
            // Stops explicitly because outstanding TRequest objects hold TServer references, so
            // the TServer destructor may run much later.
            ~TRequesterAutoShutdown() override { Server_->Stop(); }

            const TIntrusivePtr<TServer> Server_;
        };
    }  // namespace

    NKiv::IRequesterRef CreateServer(NKiv::IOnRequest* callback, const NKiv::TParsedLocation& location) {
        const ui16 port = location.GetPort();
        auto server = MakeIntrusive<TServer>(callback);
        // The test passes port 0 and reads the bound port back through ServerPort.
        server->Start(port);
        return NKiv::IRequesterRef(new TRequesterAutoShutdown(server));
    }

    int ServerPort(const NKiv::IRequester& server) {
        const auto* shutdown = dynamic_cast<const TRequesterAutoShutdown*>(&server);
        // Gives 0 for a requester not made by CreateServer.
        return shutdown ? shutdown->Server_->UdpHttp_->GetPort() : 0;
    }

    size_t NPrivate::CancelFlagCount(const NKiv::IRequester& server) {
        const auto* shutdown = dynamic_cast<const TRequesterAutoShutdown*>(&server);
        // Test hook: the map size as of the last prune or insert, or 0 for a requester made
        // elsewhere.
        return shutdown ? shutdown->Server_->Handler_->CancelFlagCount() : 0;
    }
}  // namespace NPakRel

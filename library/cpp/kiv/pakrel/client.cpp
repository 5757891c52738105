/*
 * Sends pakrel client requests and turns the transport's reports into answers on their handles.
 * ScheduleRequest resolves the address and picks one of the four requesters of a process-wide bus
 * by the DNS cache's host id. It files a TRequest with that slot's events handler and only then
 * sends it. The handler gets answers, cancels and acks keyed by the random request id. A per-host
 * table of ack times, shared by all slots, lets a request to a host that acked recently count as
 * sent at once.
 */
#include "library/cpp/kiv/pakrel/client.h"

#include <atomic>

#include "library/cpp/dns/cache.h"
#include "library/cpp/kiv/location.h"
#include "library/cpp/kiv/pakrel/pakrel.h"
#include "library/cpp/lockfree/queue.h"
#include "library/cpp/pakrel/udp_http/payload.h"
#include "library/cpp/pakrel/udp_http/udp_http.h"
#include "util/generic/exception.h"
#include "util/generic/hash.h"
#include "util/generic/singleton.h"
#include "util/network/address.h"
#include "util/random/kernel_random.h"
#include "util/stream/str.h"
#include "util/system/fatal.h"

namespace NPakRel {
    namespace {
        using NKivPakrel::IEventsCollector;
        using NKivPakrel::IRequester;
        using NKivPakrel::TUdpRequestResult;

        // A request id that no one outside can guess, so no forged response
        // or cancel can match a request in flight.
        TGUID NewRequestId() {
            TGUID id;
            KernelRandomBytes(id.Words, sizeof(id.Words));
            return id;
        }

        // When each destination host last acknowledged a delivery: segment k
        // holds the 2^k ids from 2^k - 1 on, made when first touched.
        class TLastAckTimes {
        public:
            // Segments that were never made are null, and delete[] of null does nothing.
            ~TLastAckTimes() {
                for (auto& segment : Segments_) {
                    delete[] segment.load(std::memory_order_acquire);
                }
            }

            std::atomic<ui64>& Entry(ui64 hostId) {
                const ui64 n = hostId + 1;
                // k is floor(log2 n) and index is n minus 2^k. For example, hostId 5 gives n 6, k
                // 2 and index 2, the third entry of the segment for ids 3 to 6.
                const int k = 63 - __builtin_clzll(n);
                const ui64 index = n - (ui64(1) << k);
                std::atomic<ui64>* segment = Segments_[k].load(std::memory_order_acquire);
                if (!segment) {
                    auto* fresh = new std::atomic<ui64>[ui64(1) << k]();
                    // Two threads may both make segment k. Only the first compare-exchange
                    // installs its array; the loser deletes its own and uses the winner's, which
                    // the failed exchange loaded into segment. New entries start at zero, which
                    // reads as "never acked".
                    if (Segments_[k].compare_exchange_strong(segment, fresh, std::memory_order_acq_rel)) {
                        segment = fresh;
                    } else {
                        delete[] fresh;
                    }
                }
                return segment[index];
            }

        private:
            // Each segment is null until first use and, once set, is never replaced, so references
            // returned by Entry stay valid until the table is destroyed.
            std::atomic<std::atomic<ui64>*> Segments_[64] = {};
        };

        // One table, shared by every slot, ScheduleRequest and the NPrivate accessors.
        TLastAckTimes* LastAckTimes() {
            return Singleton<TLastAckTimes>();
        }

        // 30 seconds. An ack newer than this makes ScheduleRequest mark a request sent before it
        // is sent.
        constexpr ui64 RecentAck = 30000000;  // microseconds

        // The caller's handle of one request.
        class TRequest: public NKiv::TSimpleHandle {
        public:
            // Keeps the requester of the slot that serves hostId, so Cancel goes to the requester
            // that sent the request. ReqId_ is made once here and is the key in the handler's map
            // and in every report.
            TRequest(const NKiv::TMessage& message, NKiv::IAnswerCallback* callback, const NKiv::TServiceStatRef& stat,
                     TIntrusivePtr<IRequester> requester, ui64 hostId)
                : TSimpleHandle(message, callback, stat)
                , Requester_(std::move(requester))
                , HostId_(hostId)
                , ReqId_(NewRequestId()) {}

            // Cancels the handle itself first, then asks the slot's requester to cancel the
            // transfer under ReqId_.
            void Cancel() noexcept override {
                TSimpleHandle::Cancel();
                Requester_->CancelRequest(ReqId_);
            }

            const TGUID& ReqId() const noexcept { return ReqId_; }
            ui64 HostId() const noexcept { return HostId_; }
            // Only on the slot's worker (or the thread stopping it), under its state lock.
            bool Answered = false;

        private:
            TIntrusivePtr<IRequester> Requester_;
            const ui64 HostId_;
            const TGUID ReqId_;
        };

        // Turns one slot requester's reports into answers of the handles.
        class alignas(64) TEventsHandler: public IEventsCollector {
        public:
            // Any thread may call this. InFly_ is filled from the queue only inside the report
            // methods.
            void Add(TIntrusivePtr<TRequest> request) { NewRequests_.Enqueue(std::move(request)); }

            void OnIncomingRequest(NKivPakrel::TIncomingUdpRequest* request) override {
                delete request;  // a client serves nothing
            }

            // Every result ends the request. The holder frees the result, and the entry is erased
            // even when a cancel already answered the handle. An Answered result gives the data
            // with an empty first line and the shared empty headers. Cancelled maps to a Cancelled
            // error and any other outcome to Failed, both carrying the transport's text.
            void AddResponse(TUdpRequestResult* result) override {
                THolder<TUdpRequestResult> owned(result);
                // Draining the queue first lets a result that arrives right after sending find its
                // request.
                ProcessNewRequests();
                auto it = InFly_.find(result->ReqId);
                K_VERIFY(it != InFly_.end(), "incorrect incoming message");
                TRequest& request = *it->second;
                if (!request.Answered) {
                    request.Answered = true;
                    if (result->Ok == TUdpRequestResult::Answered) {
                        request.NotifyData(std::move(result->Data), TString(), NKiv::EmptyHeadersInstance());
                    } else {
                        auto error = MakeHolder<NKiv::TResponseError>();
                        error->Type = result->Ok == TUdpRequestResult::Cancelled ? NKiv::TResponseError::Cancelled
                                                                                : NKiv::TResponseError::Failed;
                        error->Text = result->Error;
                        request.NotifyError(std::move(error));
                    }
                }
                InFly_.erase(it);
            }

            // A cancel seen before the ack answers the handle with "Canceled (before ack)" but
            // keeps the entry, so a later result can still find it and erase it.
            void OnRequestCanceled(const TGUID& reqId) override {
                ProcessNewRequests();
                auto it = InFly_.find(reqId);
                if (it != InFly_.end() && !it->second->Answered) {
                    it->second->Answered = true;
                    it->second->NotifyErrorText("Canceled (before ack)");
                }
            }

            // Stores the current time as the host's last ack, which later ScheduleRequest calls
            // compare with RecentAck, then marks the handle sent. The entry stays in flight until
            // its result arrives.
            void AddRequestAck(const TGUID& reqId) override {
                ProcessNewRequests();
                auto it = InFly_.find(reqId);
                K_VERIFY(it != InFly_.end(), "incorrect complete notification");
                LastAckTimes()->Entry(it->second->HostId()).store(NKiv::NowMicroSeconds(), std::memory_order_relaxed);
                it->second->SetSent();
            }

        private:
            // Moves every queued request into InFly_, keyed by its ReqId. It runs at the top of
            // each report so the lookup that follows sees it.
            void ProcessNewRequests() {
                TIntrusivePtr<TRequest> request;
                while (NewRequests_.Dequeue(&request)) {
                    const TGUID id = request->ReqId();
                    InFly_[id] = std::move(request);
                }
            }

            TLockFreeQueue<TIntrusivePtr<TRequest>> NewRequests_;
            THashMap<TGUID, TIntrusivePtr<TRequest>> InFly_;
        };

        // Four requesters on free ports, one per CPU package; each destination
        // host keeps to one of them.
        class TPakRelBus {
        public:
            struct TSlot {
                TIntrusivePtr<TEventsHandler> Handler;
                TIntrusivePtr<IRequester> Requester;
            };

            // Builds the four slots in order, each requester on port 0 with its slot number. If
            // any step throws, the slots already made are stopped before the rethrow, so a bus
            // that failed holds no requesters and the next request builds it again.
            TPakRelBus() {
                try {
                    for (int i = 0; i < 4; ++i) {
                        TSlot slot;
                        slot.Handler = MakeIntrusive<TEventsHandler>();
                        slot.Requester = NKivPakrel::CreateUdpHttp(0, slot.Handler, i);
                        slot.Requester->SetAckReporting();
                        Slots_.push_back(std::move(slot));
                    }
                } catch (...) {
                    Stop();
                    throw;
                }
            }
            ~TPakRelBus() { Stop(); }

            // hostId % 4, so ids 0 to 4 go to slots 0, 1, 2, 3, 0.
            const TSlot& Slot(ui64 hostId) const noexcept { return Slots_[NPrivate::SlotOf(hostId)]; }

        private:
            // Stops the requesters from the last slot back, without waiting, dropping each slot as
            // it goes.
            void Stop() noexcept {
                while (!Slots_.empty()) {
                    Slots_.back().Requester->StopNoWait();
                    Slots_.pop_back();
                }
            }

            TVector<TSlot> Slots_;
        };
    }  // namespace

    namespace NPrivate {
        // Makes two passes, IPv6 then IPv4, each ending at its first entry with an address. A list
        // of IPv4 then IPv6 yields the IPv6 entry. A list with neither, such as only AF_UNIX,
        // returns false and leaves out untouched.
        bool PickAddress(const addrinfo* list, NPakrel::TUdpAddress* out) noexcept {
            const addrinfo* pick = nullptr;
            for (int family : {AF_INET6, AF_INET}) {
                for (const addrinfo* i = list; i && !pick; i = i->ai_next) {
                    if (i->ai_family == family && i->ai_addr) {
                        pick = i;
                    }
                }
            }
            if (!pick) {
                return false;
            }
            *out = NPakrel::FromSockAddr(pick->ai_addr);
            return true;
        }

        // Reads and overwrites the shared ack table with relaxed order, the same as the workers
        // use.
        ui64 LastAckTime(ui64 hostId) {
            return LastAckTimes()->Entry(hostId).load(std::memory_order_relaxed);
        }

        void SetLastAckTime(ui64 hostId, ui64 microseconds) {
            LastAckTimes()->Entry(hostId).store(microseconds, std::memory_order_relaxed);
        }
    }  // namespace NPrivate

    NKiv::THandleRef ScheduleRequest(const NKiv::TMessage& message, NKiv::IAnswerCallback* callback,
                                     const NKiv::TServiceStatRef& stat) {
        // Before the handle is filed: a request that cannot be sent must not stay in flight.
        NKivPakrel::CheckRequestSize(message.Data.size());
        // Made before the bus, so it is destroyed after it: workers store acks until they are joined.
        TLastAckTimes* acks = LastAckTimes();
        // Built on first use; this throws when its requesters cannot be made.
        TPakRelBus* bus = Singleton<TPakRelBus>();
        const NKiv::TParsedLocation location(message.Addr);
        // The address's own port, else 80, since "pakrel" is not one of the 443 schemes.
        const ui16 port = location.GetPort();
        // resolved->Id is the host id behind both the slot choice and the ack table entry.
        const TDnsCacheEntry* resolved = ResolveCached(location.Host, port);
        NPakrel::TUdpAddress peer;
        // With no IPv6 or IPv4 entry, this throws with the resolved list in the text, before
        // anything is filed.
        if (!NPrivate::PickAddress(resolved->Addr.Info(), &peer)) {
            TStringStream list;
            WriteNetworkAddress(list, resolved->Addr.Info());
            throw TThrowLocation("library/cpp/kiv/pakrel", 70) + kexception() << "ip not supported by " << list.Str();
        }
        const TPakRelBus::TSlot& slot = bus->Slot(resolved->Id);
        TIntrusivePtr<TRequest> request =
            MakeIntrusive<TRequest>(message, callback, stat, slot.Requester, resolved->Id);
        // Filed before it is sent, so every report about it finds it.
        slot.Handler->Add(request);
        // 0 means never acked. With an ack at 80 s and now at 100 s, 80 s + 30 s > 100 s, so the
        // handle counts as sent before any transfer; an ack 31 s old waits for its own ack.
        const ui64 lastAck = acks->Entry(resolved->Id).load(std::memory_order_relaxed);
        if (lastAck && lastAck + RecentAck > NKiv::NowMicroSeconds()) {
            request->SetSent();
        }
        // The service view points into message.Addr, so it is copied into a TString for the
        // requester.
        slot.Requester->SendRequest(peer, TString(location.Service), message.Data, request->ReqId());
        return request;
    }
}  // namespace NPakRel

#include "library/cpp/kiv/inproc/inproc.h"

#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "util/generic/exception.h"
#include "util/generic/singleton.h"
#include "util/stream/debug.h"

namespace NKiv {
    namespace {
        // The server table, one entry per port. It is static storage that is
        // never freed, so a requester that outlives the protocol object at exit
        // still clears a live entry.
        struct TServerEntry {
            std::atomic<IOnRequest*> Callback{nullptr};
            // Requests handed to Callback right now by threads nested too deep
            // to announce them in their own record (below).
            std::atomic<ui64> DeepDispatches{0};
        };

        constinit TServerEntry Servers[65536];

        class TDispatchGuard;

        // Each thread announces the entries whose callbacks it is inside of in
        // a record of its own, so a dispatch writes only its own cache line and
        // threads sending at once share nothing. A requester being destroyed
        // reads every record instead and waits until no other thread is inside
        // its callback, so no call reaches a freed server. Records are never
        // freed; a thread's record goes back for reuse when the thread ends.
        struct alignas(64) TDispatchRecord {
            static constexpr size_t Slots = 4;

            std::atomic<const TServerEntry*> Entries[Slots] = {};
            std::atomic<bool> Taken{true};
            // The next record of the registry, fixed before this one is published.
            TDispatchRecord* Next = nullptr;
            // Owner thread only: the open dispatches and the innermost one.
            size_t Open = 0;
            const TDispatchGuard* Innermost = nullptr;
        };

        constinit std::atomic<TDispatchRecord*> DispatchRecords{nullptr};

        TDispatchRecord* TakeDispatchRecord() {
            for (TDispatchRecord* record = DispatchRecords.load(std::memory_order_acquire); record;
                 record = record->Next) {
                bool taken = false;
                if (!record->Taken.load(std::memory_order_relaxed) &&
                    record->Taken.compare_exchange_strong(taken, true, std::memory_order_acquire)) {
                    return record;
                }
            }
            auto* record = new TDispatchRecord();
            record->Next = DispatchRecords.load(std::memory_order_relaxed);
            while (!DispatchRecords.compare_exchange_weak(record->Next, record, std::memory_order_seq_cst)) {
            }
            return record;
        }

        // The calling thread's record; null until its first dispatch and again
        // once the thread has let it go.
        constinit thread_local TDispatchRecord* OwnRecord = nullptr;

        // Lets the thread's record go when the thread ends.
        struct TDispatchRecordLease {
            ~TDispatchRecordLease() {
                if (OwnRecord) {
                    OwnRecord->Taken.store(false, std::memory_order_release);
                    OwnRecord = nullptr;
                }
            }
        };

        TDispatchRecord& ThisThreadsRecord() {
            if (!OwnRecord) {
                static thread_local TDispatchRecordLease lease;
                OwnRecord = TakeDispatchRecord();
            }
            return *OwnRecord;
        }

        std::atomic<ui64> DroppedReplies{0};

        class TInprocHandle: public TNotifyHandle {
        public:
            TInprocHandle(const TMessage& message, IAnswerCallback* callback, const TServiceStatRef& stat)
                : TNotifyHandle(message, callback, stat) {}

            // True for the one attempt that may answer; later ones are counted as dropped.
            bool TakeReply() noexcept {
                if (Replies_.fetch_add(1, std::memory_order_acq_rel) == 0) {
                    return true;
                }
                DroppedReplies.fetch_add(1, std::memory_order_relaxed);
                return false;
            }

            bool Canceled() const noexcept { return Cancelled_.load(std::memory_order_acquire) != 0; }

            void Cancel() noexcept override {
                THandle::Cancel();
                Cancelled_.store(1, std::memory_order_release);
                if (!TakeReply()) {
                    return;
                }
                try {
                    auto error = MakeHolder<TResponseError>();
                    error->Type = TResponseError::Cancelled;
                    error->Text = CanceledText();
                    NotifyError(std::move(error));
                } catch (...) {
                    *DebugOutputStream() << "inproc canc. " << CurrentExceptionText() << "\n";
                    DebugOutputStream()->Flush();
                }
            }

        private:
            std::atomic<ui64> Cancelled_{0};
            std::atomic<ui64> Replies_{0};
        };

        // Where a request goes: the port, and the service and request id as
        // places in the address text.
        struct TInprocAddress {
            struct TPart {
                size_t Begin = 0;
                size_t Size = 0;

                TStringBuf In(TStringBuf addr) const noexcept { return addr.substr(Begin, Size); }
            };

            // Throws the port conversion's error for a bad port text.
            static TInprocAddress Of(TStringBuf addr) {
                const TParsedLocation location(addr);
                TInprocAddress split;
                split.Port = location.GetPort();
                const TStringBuf service = location.Service;
                if (service.empty()) {
                    return split;
                }
                const size_t begin = static_cast<size_t>(service.data() - addr.data());
                const size_t mark = service.find('?');
                split.Service = TPart{begin, mark == TStringBuf::npos ? service.size() : mark};
                if (mark != TStringBuf::npos) {
                    split.RequestId = TPart{begin + mark + 1, service.size() - mark - 1};
                }
                return split;
            }

            ui16 Port = 0;
            TPart Service;
            TPart RequestId;
        };

        // The last address the thread sent to, kept as bytes: a thread that sends
        // to one address over and over splits it once.
        struct TLastAddress {
            static constexpr size_t Capacity = 192;

            const TInprocAddress& Split(TStringBuf addr) {
                if (!(Size == addr.size() && memcmp(Text, addr.data(), Size) == 0)) {
                    // A bad port throws here and leaves the kept address as it was.
                    const TInprocAddress split = TInprocAddress::Of(addr);
                    Size = Capacity + 1;
                    if (addr.size() <= Capacity) {
                        memcpy(Text, addr.data(), addr.size());
                        Size = addr.size();
                    }
                    Address = split;
                }
                return Address;
            }

            char Text[Capacity] = {};
            // Capacity + 1 while no address is kept.
            size_t Size = Capacity + 1;
            TInprocAddress Address;
        };

        constinit thread_local TLastAddress LastAddress;

        // Whether a requester being destroyed can make every running thread of
        // the process pass a full barrier (membarrier). Then a dispatch
        // announces itself with a plain store, and the barrier is paid only on
        // the rare destruction instead of on every request.
        bool ProcessWideBarrier() noexcept {
            static const bool registered =
                syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
            return registered;
        }

        class TRequest: public IRequest {
        public:
            // Arrives the moment the handle starts: the clock is read once for both.
            TRequest(TIntrusivePtr<TInprocHandle> handle, const TInprocAddress& where)
                : IRequest(handle->StartTime())
                , Handle_(std::move(handle)) {
                const TStringBuf addr = Handle_->Message().Addr;
                Service_ = where.Service.In(addr);
                RequestId_ = where.RequestId.In(addr);
            }

            TStringBuf Scheme() const override { return "inproc"; }
            TString RemoteHost() const override { return TString(); }
            TStringBuf Service() const override { return Service_; }
            TStringBuf Data() const override { return Handle_->Message().Data; }
            TStringBuf RequestId() const override { return RequestId_; }
            bool Canceled() const override { return Handle_->Canceled(); }

            void SendReply(TData& data) override {
                TString reply(data.data(), data.size());
                if (Handle_->TakeReply()) {
                    Handle_->NotifyData(std::move(reply), TString(), EmptyHeadersInstance());
                }
            }

            void SendError(i32, const TString& details) override {
                if (Handle_->TakeReply()) {
                    auto error = MakeHolder<TResponseError>();
                    error->Type = TResponseError::ProtocolSpecific;
                    error->Code = 1;
                    error->Text = details;
                    Handle_->NotifyError(std::move(error));
                }
            }

        private:
            // Holds the handle, whose copy of the address the views below point into.
            const TIntrusivePtr<TInprocHandle> Handle_;
            TStringBuf Service_;
            TStringBuf RequestId_;
        };

        // Announces a dispatch to an entry for as long as it runs: in a slot of
        // the thread's record, or, nested deeper than the slots go, in the
        // entry's shared count. The guards of one thread form a list, so a
        // server that drops its own requester from inside its callback does not
        // wait for itself.
        class TDispatchGuard {
        public:
            explicit TDispatchGuard(TServerEntry& entry)
                : Entry_(entry)
                , Record_(ThisThreadsRecord())
                , Outer_(Record_.Innermost) {
                // Announced before the callback is read, and the requester clears
                // the callback before it reads the announcements (seq_cst on both
                // sides, or the requester's process-wide barrier between them):
                // either this dispatch sees no callback or the requester sees it.
                if (Record_.Open < TDispatchRecord::Slots) {
                    Slot_ = &Record_.Entries[Record_.Open];
                    if (ProcessWideBarrier()) {
                        // The requester's barrier stands in for ours.
                        Slot_->store(&entry, std::memory_order_relaxed);
                        std::atomic_signal_fence(std::memory_order_seq_cst);
                    } else {
                        Slot_->store(&entry, std::memory_order_seq_cst);
                    }
                } else {
                    Entry_.DeepDispatches.fetch_add(1, std::memory_order_seq_cst);
                }
                ++Record_.Open;
                Record_.Innermost = this;
            }
            ~TDispatchGuard() {
                Record_.Innermost = Outer_;
                --Record_.Open;
                if (Slot_) {
                    Slot_->store(nullptr, std::memory_order_release);
                } else {
                    Entry_.DeepDispatches.fetch_sub(1, std::memory_order_release);
                }
            }
            TDispatchGuard(const TDispatchGuard&) = delete;
            TDispatchGuard& operator=(const TDispatchGuard&) = delete;

            // Waits until no thread but the calling one is inside a dispatch to
            // `entry`, whose callback is cleared already.
            static void WaitForOtherThreads(const TServerEntry& entry) noexcept {
                if (ProcessWideBarrier()) {
                    // Every thread now either sees the cleared callback or has
                    // its announcement visible below.
                    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
                }
                const TDispatchRecord* own = OwnRecord;
                for (const TDispatchRecord* record = DispatchRecords.load(std::memory_order_seq_cst); record;
                     record = record->Next) {
                    if (record == own) {
                        continue;
                    }
                    for (const auto& slot : record->Entries) {
                        while (slot.load(std::memory_order_seq_cst) == &entry) {
                            sched_yield();
                        }
                    }
                }
                ui64 ownDeep = 0;
                for (const TDispatchGuard* guard = own ? own->Innermost : nullptr; guard; guard = guard->Outer_) {
                    ownDeep += !guard->Slot_ && &guard->Entry_ == &entry;
                }
                while (entry.DeepDispatches.load(std::memory_order_seq_cst) > ownDeep) {
                    sched_yield();
                }
            }

        private:
            TServerEntry& Entry_;
            TDispatchRecord& Record_;
            const TDispatchGuard* const Outer_;
            std::atomic<const TServerEntry*>* Slot_ = nullptr;
        };

        class TInprocRequester: public IRequester {
        public:
            explicit TInprocRequester(TServerEntry& entry) noexcept : Entry_(entry) {}

            // Frees the port, then waits until no other thread is inside the callback.
            ~TInprocRequester() override {
                Entry_.Callback.store(nullptr, std::memory_order_seq_cst);
                TDispatchGuard::WaitForOtherThreads(Entry_);
            }

        private:
            TServerEntry& Entry_;
        };

        class TInprocRequesterStg: public IProtocol {
        public:
            IRequesterRef CreateRequester(IOnRequest* callback, const TParsedLocation& location) override {
                TServerEntry& entry = Servers[location.GetPort()];
                IOnRequest* expected = nullptr;
                if (!entry.Callback.compare_exchange_strong(expected, callback, std::memory_order_seq_cst) &&
                    expected != callback) {
                    throw TThrowLocation("library/cpp/kiv/inproc", 164) + kexception()
                        << "shit happen - already registered";
                }
                return IRequesterRef(new TInprocRequester(entry));
            }

            THandleRef ScheduleRequest(const TMessage& message, IAnswerCallback* callback,
                                       const TServiceStatRef& stat) override {
                // Held as the returned type from the start, so returning it
                // moves the caller's reference instead of taking another.
                auto* created = new TInprocHandle(message, callback, stat);
                THandleRef handle(created);
                const TInprocAddress& where = LastAddress.Split(created->Message().Addr);
                auto request = MakeHolder<TRequest>(TIntrusivePtr<TInprocHandle>(created), where);
                TServerEntry& entry = Servers[where.Port];

                TDispatchGuard dispatch(entry);
                IOnRequest* server = entry.Callback.load(std::memory_order_seq_cst);
                if (!server) {
                    throw kexception() << "not found inproc location";
                }
                server->OnRequest(std::move(request));
                return handle;
            }

            TStringBuf Scheme() const noexcept override { return "inproc"; }
        };
    }  // namespace

    IProtocol* InprocProtocol() {
        return Singleton<TInprocRequesterStg>();
    }

    ui64 InprocDroppedReplies() noexcept {
        return DroppedReplies.load(std::memory_order_relaxed);
    }
}  // namespace NKiv

#pragma once

// The verbs objects of the InfiniBand transport, each in a counted wrapper
// whose constructor creates it and whose destructor destroys it, and
// GetIBDevice, which decides once per process whether InfiniBand is used.
//
//   TIntrusivePtr<TIBPort> port = GetIBDevice();   // null: UDP only
//   auto cq = MakeIntrusive<TComplectionQueue>(port->Ctx, 10000);
//
// A creation the verbs library refuses throws TIBCreationError, so a device
// that cannot make its objects counts as absent. Destroy calls that fail are
// our own broken invariant and end the process (check_z). Posts and queue-pair
// transitions return their result: their failure concerns one connection.
// Every verbs entry point is reached through the run-time table of
// contrib/libs/ibdrv; polling and posting go through the context's operation
// table as the verbs header's inline functions do.

#include <infiniband/verbs.h>

#include "util/generic/exception.h"
#include "util/generic/refcount.h"
#include "util/system/mutex.h"
#include "util/system/types.h"

namespace NPakrel {
    // The at-exit priority that releases process-wide verbs objects: after the
    // singletons that may hold them, before the verbs library closes (100).
    constexpr ui64 VerbsUserExitPriority = 101;

    // The queue key of every datagram queue pair and datagram.
    constexpr ui32 QKey = 0x5A2C4E7B;

    // A verbs creation call returned nothing.
    class TIBCreationError: public kexception {};

    // Fatal report for a non-zero result of a verbs call that must not fail:
    // "check_z failed, errno = N" on standard error, then the failure record.
    void check_z(int result, int line, const char* function) noexcept;

    class TIBContext: public TThrRefBase {
    public:
        // Opens the device and allocates its protection domain.
        explicit TIBContext(ibv_device* device);
        TIBContext(const TIBContext&) = delete;
        TIBContext& operator=(const TIBContext&) = delete;
        ~TIBContext() override;

        // Held around creation, registration and query calls on the device;
        // keeps the context alive meanwhile.
        class TGuard {
        public:
            explicit TGuard(TIBContext* ctx) noexcept : Ctx_(ctx), Lock_(ctx->Lock) {}

        private:
            TIntrusivePtr<TIBContext> Ctx_;
            TMutexGuard Lock_;
        };

        ibv_context* Context = nullptr;
        ibv_pd* ProtDomain = nullptr;
        TMutex Lock;
    };

    class TIBPort: public TThrRefBase {
    public:
        // Reads the port's LID and its GID entries 0 to 15.
        TIBPort(TIntrusivePtr<TIBContext> ctx, int port);

        // The address of the sender of a received datagram; false when the
        // library cannot make one.
        bool GetAHAttr(ibv_wc* wc, ibv_grh* grh, ibv_ah_attr* out);

        int Port = 0;
        int Lid = 0;
        TIntrusivePtr<TIBContext> Ctx;
        ibv_gid Gids[16];
    };

    class TComplectionQueue: public TThrRefBase {
    public:
        TComplectionQueue(TIntrusivePtr<TIBContext> ctx, int entries);
        TComplectionQueue(const TComplectionQueue&) = delete;
        TComplectionQueue& operator=(const TComplectionQueue&) = delete;
        ~TComplectionQueue() override;

        // Up to n completions into wc; fatal when the library reports an error.
        int Poll(ibv_wc* wc, int n);

        ibv_cq* CQ = nullptr;
        TIntrusivePtr<TIBContext> Ctx;
    };

    class TSharedReceiveQueue: public TThrRefBase {
    public:
        TSharedReceiveQueue(TIntrusivePtr<TIBContext> ctx, int maxWr);
        TSharedReceiveQueue(const TSharedReceiveQueue&) = delete;
        TSharedReceiveQueue& operator=(const TSharedReceiveQueue&) = delete;
        ~TSharedReceiveQueue() override;

        // Posts one receive of `size` bytes at `data`; the library's result.
        int PostReceive(ui64 wrId, void* data, ui32 size, ui32 lkey);

        ibv_srq* SRQ = nullptr;
        TIntrusivePtr<TIBContext> Ctx;
    };

    class TQueuePair: public TThrRefBase {
    public:
        TQueuePair(TIntrusivePtr<TIBContext> ctx, TIntrusivePtr<TComplectionQueue> cq,
                   TIntrusivePtr<TSharedReceiveQueue> srq, int sendQueueSize, ibv_qp_type qpType);
        TQueuePair(const TQueuePair&) = delete;
        TQueuePair& operator=(const TQueuePair&) = delete;
        ~TQueuePair() override;

        ui32 GetQPN() const noexcept { return QP ? QP->qp_num : 0; }
        i32 GetPSN() const noexcept { return Psn; }

        ibv_qp* QP = nullptr;
        i32 Psn = 0;
        TIntrusivePtr<TIBContext> Ctx;
        TIntrusivePtr<TComplectionQueue> CQ;
        TIntrusivePtr<TSharedReceiveQueue> SRQ;

    protected:
        int Post(ibv_send_wr* wr);
    };

    // A datagram queue pair; only connection set-up messages use it.
    class TUDQueuePair: public TQueuePair {
    public:
        TUDQueuePair(TIntrusivePtr<TIBPort> port, TIntrusivePtr<TComplectionQueue> cq,
                     TIntrusivePtr<TSharedReceiveQueue> srq, int sendQueueSize);
        ~TUDQueuePair() override;

        // INIT, RTR, RTS; throws TIBCreationError when the library refuses one.
        void Init();
        // One datagram to queue pair `remoteQpn` behind `ah`, inline when 16
        // bytes or less; the library's result.
        int PostSend(ui64 wrId, const void* data, ui32 len, ui32 lkey, ibv_ah* ah, ui32 remoteQpn);

        TIntrusivePtr<TIBPort> Port;
    };

    // A reliable connection to one peer's queue pair.
    class TRCQueuePair: public TQueuePair {
    public:
        TRCQueuePair(TIntrusivePtr<TIBContext> ctx, TIntrusivePtr<TComplectionQueue> cq,
                     TIntrusivePtr<TSharedReceiveQueue> srq, int sendQueueSize);

        // INIT, RTR, RTS towards the peer; false when the library refuses one.
        bool Init(const ibv_ah_attr& ah, ui32 remoteQpn, ui32 remotePsn);
        // A send of `len` bytes; the library's result. `inlineData` sends from
        // the caller's memory (16 bytes at most, key 0).
        int PostSend(ui64 wrId, const void* data, ui32 len, ui32 lkey, bool inlineData);
        // One RDMA write of `len` bytes, inline when 16 or less.
        int PostRDMAWrite(const void* data, ui32 len, ui32 lkey, ui64 remoteAddr, ui32 rkey);
    };

    // Registered memory of our own: page-aligned, zeroed, freed after it is
    // deregistered.
    class TMemoryRegion: public TThrRefBase {
    public:
        TMemoryRegion(TIntrusivePtr<TIBContext> ctx, ui64 size);
        TMemoryRegion(const TMemoryRegion&) = delete;
        TMemoryRegion& operator=(const TMemoryRegion&) = delete;
        ~TMemoryRegion() override;

        char* GetData() const noexcept { return MR ? static_cast<char*>(MR->addr) : nullptr; }
        ui32 GetLKey() const noexcept { return MR->lkey; }
        ui32 GetRKey() const noexcept { return MR->rkey; }

        ibv_mr* MR = nullptr;
        TIntrusivePtr<TIBContext> Ctx;

    private:
        void* Memory_ = nullptr;
        ui64 MappedSize_ = 0;
    };

    class TAddressHandle: public TThrRefBase {
    public:
        TAddressHandle(TIntrusivePtr<TIBContext> ctx, ibv_ah_attr* attr);
        TAddressHandle(const TAddressHandle&) = delete;
        TAddressHandle& operator=(const TAddressHandle&) = delete;
        ~TAddressHandle() override;

        ibv_ah* AH = nullptr;
        TIntrusivePtr<TIBContext> Ctx;
    };

    // The process's InfiniBand port: exactly one device, its first active port
    // with a LID. Null means UDP only: no library, no or several devices, no
    // such port, or anything that failed while deciding. Decided once; later
    // calls return the same answer without asking the library again.
    TIntrusivePtr<TIBPort> GetIBDevice();
}  // namespace NPakrel

/*
 * Wraps the verbs objects in counted classes whose constructors create them and whose destructors
 * destroy them, and decides once per process which InfiniBand port, if any, is used. Every wrapper
 * keeps a counted reference to its TIBContext, so the device and protection domain outlive
 * anything made from them; creation, registration and query calls hold TIBContext::TGuard on the
 * context's mutex. GetIBDevice fills a process-wide cache through FindPort and registers
 * ReleasePort at exit, so the cached port, and through it the context, goes before the verbs table
 * closes the library. Queue pairs take no sends until their Init has moved them through INIT, RTR
 * and RTS.
 */
#include "library/cpp/pakrel/ib/ib_low.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <memory>

#include "contrib/libs/ibdrv/impl.h"
#include "util/system/atexit.h"
#include "util/system/cyclecount.h"
#include "util/system/fatal.h"
#include "util/system/sanitizers.h"

#if defined(VESKLER_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

namespace NPakrel {
    namespace {
        // Where our fatal reports say they come from.
        constexpr TStringBuf LowFile = "library/cpp/pakrel/v6/ib_low";

        // Throws TIBCreationError tagged with this file and line and naming the verbs call that
        // returned null; during detection GetIBDevice's catch turns it into a null port.
        [[noreturn]] void ThrowCreationError(const char* call) {
            throw TThrowLocation(K_SOURCE_FILE, __LINE__) + TIBCreationError() << call << " returned nothing";
        }

        // The port query as the verbs header makes it: the context's extended
        // query when the provider has one, else the library's entry point.
        int QueryPort(ibv_context* ctx, ui8 port, ibv_port_attr* attr) {
            // verbs_get_ctx_op yields the extended context only when the provider filled its
            // query_port entry; passing sizeof(*attr) tells the provider how large the caller's
            // struct is.
            verbs_context* vctx = verbs_get_ctx_op(ctx, query_port);
            if (vctx) {
                return vctx->query_port(ctx, port, attr, sizeof(*attr));
            }
            // Zeroed first so that fields the compat call does not write read as 0 rather than
            // leftover stack contents.
            memset(attr, 0, sizeof(*attr));
            return (NIbDrv::ibv_query_port)(ctx, port, reinterpret_cast<_compat_ibv_port_attr*>(attr));
        }

        // One work request with one scatter entry.
        ibv_send_wr OneEntryRequest(ibv_sge* sge, ui64 wrId, ibv_wr_opcode opcode, bool inlineData) {
            ibv_send_wr wr;
            // Zeroing leaves the next pointer null, so the request is a chain of one, and clears
            // the union that callers fill afterwards.
            memset(&wr, 0, sizeof(wr));
            wr.wr_id = wrId;
            wr.sg_list = sge;
            wr.num_sge = 1;
            wr.opcode = opcode;
            wr.send_flags = inlineData ? IBV_SEND_INLINE : 0;
            return wr;
        }

        // Decided separates "not asked yet" from "asked and got null", so a failed detection is
        // never retried; all three fields are read and written only under Lock.
        struct TPortCache {
            TMutex Lock;
            bool Decided = false;
            TIntrusivePtr<TIBPort> Port;
        };
        // Allocated and never deleted, so the cache is not torn down by static destruction;
        // ReleasePort is what drops the port.
        TPortCache& PortCache = *new TPortCache();  // the at-exit registry releases its port

        // Before the verbs table closes the library (priority 100): the port's
        // context is closed through it.
        void ReleasePort(void*) noexcept {
            // Dropping the cache's reference destroys the port, and its context once no other
            // holder remains, while the library is still loaded.
            TMutexGuard guard(PortCache.Lock);
            PortCache.Port = nullptr;
        }

        // The real library keeps what ibv_fork_init allocates for as long as
        // it is loaded and never frees it: once the table closes it at exit,
        // the leak checker of the sanitizer build would report that memory.
        int ForkInit() {
#if defined(VESKLER_ADDRESS_SANITIZER)
            // Allocations made while this object is in scope are not reported as leaks.
            __lsan::ScopedDisabler notOurs;
#endif
            return (NIbDrv::ibv_fork_init)();
        }

        TIntrusivePtr<TIBPort> FindPort() {
            // A throw from the call and a non-zero result both mean no InfiniBand, and nothing
            // more is asked of the library.
            try {
                if (ForkInit() != 0) {
                    return nullptr;
                }
            } catch (...) {
                return nullptr;
            }
            int count = 0;
            ibv_device** list = (NIbDrv::ibv_get_device_list)(&count);
            if (!list) {
                return nullptr;  // some libraries answer "no device" with no list at all
            }
            // The list is freed on every return below, including when TIBContext's constructor
            // throws.
            std::unique_ptr<ibv_device*, void (*)(ibv_device**)> owned(
                list, [](ibv_device** l) { (NIbDrv::ibv_free_device_list)(l); });
            // No device and several devices both give null; the code does not choose among
            // several.
            if (count != 1) {
                return nullptr;
            }
            auto ctx = MakeIntrusive<TIBContext>(list[0]);
            int found = 0;
            {
                // This guard's scope ends before TIBPort is constructed, since that constructor
                // takes its own guard on the same context.
                TIBContext::TGuard guard(ctx.Get());
                ibv_device_attr device;
                check_z((NIbDrv::ibv_query_device)(ctx->Context, &device), 57, "GetIBDevice");
                // Ports are numbered from 1 and the loop stops at the first active one with a
                // non-zero LID; for example, port 1 in INIT and port 2 active with LID 5 give
                // found = 2.
                for (int port = 1; port <= device.phys_port_cnt && !found; ++port) {
                    ibv_port_attr attr;
                    check_z(QueryPort(ctx->Context, static_cast<ui8>(port), &attr), 61, "GetIBDevice");
                    if (attr.state == IBV_PORT_ACTIVE && attr.lid != 0) {
                        found = port;
                    }
                }
            }
            // found stays 0 when no port qualified, which gives null.
            return found ? MakeIntrusive<TIBPort>(ctx, found) : nullptr;
        }
    }  // namespace

    void check_z(int result, int line, const char* function) noexcept {
        if (result != 0) {
            // errno is printed before FailAndAbort, which receives this file's LowFile and the
            // caller's line and function name.
            fprintf(stderr, "check_z failed, errno = %d\n", errno);
            FailAndAbort(LowFile, line, function, "0", " check_z");
        }
    }

    // The device is opened first and then its protection domain.
    TIBContext::TIBContext(ibv_device* device) {
        Context = (NIbDrv::ibv_open_device)(device);
        if (!Context) {
            ThrowCreationError("ibv_open_device");
        }
        // If the domain allocation throws or returns null, the device is closed again before the
        // error leaves, because a constructor that throws gets no destructor call.
        try {
            ProtDomain = (NIbDrv::ibv_alloc_pd)(Context);
        } catch (...) {
            (NIbDrv::ibv_close_device)(Context);
            throw;
        }
        if (!ProtDomain) {
            (NIbDrv::ibv_close_device)(Context);
            ThrowCreationError("ibv_alloc_pd");
        }
    }

    TIBContext::~TIBContext() {
        // Reverse order of creation: the protection domain is freed before its device is closed.
        check_z((NIbDrv::ibv_dealloc_pd)(ProtDomain), 33, "~TIBContext");
        check_z((NIbDrv::ibv_close_device)(Context), 34, "~TIBContext");
    }

    TIBPort::TIBPort(TIntrusivePtr<TIBContext> ctx, int port) : Port(port), Ctx(std::move(ctx)) {
        TIBContext::TGuard guard(Ctx.Get());
        ibv_port_attr attr;
        // Port numbers passed here fit a ui8; FindPort passes the found port.
        check_z(QueryPort(Ctx->Context, static_cast<ui8>(port), &attr), 83, "TIBPort");
        Lid = attr.lid;
        // Each of the 16 GID slots is zeroed before its query, so an index the port lacks reads as
        // all zeros.
        for (int i = 0; i < 16; ++i) {
            memset(&Gids[i], 0, sizeof(Gids[i]));
            (NIbDrv::ibv_query_gid)(Ctx->Context, static_cast<ui8>(port), i, &Gids[i]);
        }
    }

    bool TIBPort::GetAHAttr(ibv_wc* wc, ibv_grh* grh, ibv_ah_attr* out) {
        TIBContext::TGuard guard(Ctx.Get());
        // Builds the reply address from a receive completion and the routing header the caller
        // points to; true only when the call returns 0.
        return (NIbDrv::ibv_init_ah_from_wc)(Ctx->Context, static_cast<ui8>(Port), wc, grh, out) == 0;
    }

    TComplectionQueue::TComplectionQueue(TIntrusivePtr<TIBContext> ctx, int entries) : Ctx(std::move(ctx)) {
        TIBContext::TGuard guard(Ctx.Get());
        // No user context, no completion channel and vector 0, so completions are seen only by
        // calling Poll.
        CQ = (NIbDrv::ibv_create_cq)(Ctx->Context, entries, static_cast<void*>(nullptr),
                                     static_cast<ibv_comp_channel*>(nullptr), 0);
        if (!CQ) {
            ThrowCreationError("ibv_create_cq");
        }
    }

    TComplectionQueue::~TComplectionQueue() {
        check_z((NIbDrv::ibv_destroy_cq)(CQ), 125, "~TComplectionQueue");
    }

    int TComplectionQueue::Poll(ibv_wc* wc, int n) {
        // Returns how many entries of wc were filled, up to n, and 0 when nothing is ready; a
        // negative count is fatal.
        int count = ibv_poll_cq(CQ, n, wc);
        if (count < 0) {
            FailAndAbort(LowFile, 170, "Poll", "0", " ibv_poll_cq failed");
        }
        return count;
    }

    TSharedReceiveQueue::TSharedReceiveQueue(TIntrusivePtr<TIBContext> ctx, int maxWr) : Ctx(std::move(ctx)) {
        TIBContext::TGuard guard(Ctx.Get());
        ibv_srq_init_attr attr;
        memset(&attr, 0, sizeof(attr));
        attr.srq_context = this;
        // max_sge 1 matches PostReceive, which posts a single entry; srq_limit 0 arms no limit
        // event.
        attr.attr.max_wr = static_cast<ui32>(maxWr);
        attr.attr.max_sge = 1;
        attr.attr.srq_limit = 0;
        SRQ = (NIbDrv::ibv_create_srq)(Ctx->ProtDomain, &attr);
        if (!SRQ) {
            ThrowCreationError("ibv_create_srq");
        }
    }

    TSharedReceiveQueue::~TSharedReceiveQueue() {
        (NIbDrv::ibv_destroy_srq)(SRQ);
    }

    int TSharedReceiveQueue::PostReceive(ui64 wrId, void* data, ui32 size, ui32 lkey) {
        // Filled by position as address, length, local key.
        ibv_sge sge{reinterpret_cast<ui64>(data), size, lkey};
        ibv_recv_wr wr;
        memset(&wr, 0, sizeof(wr));
        wr.wr_id = wrId;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        // bad would point at the refused request; with a chain of one, the return code is enough.
        ibv_recv_wr* bad = nullptr;
        return ibv_post_srq_recv(SRQ, &wr, &bad);
    }

    TQueuePair::TQueuePair(TIntrusivePtr<TIBContext> ctx, TIntrusivePtr<TComplectionQueue> cq,
                           TIntrusivePtr<TSharedReceiveQueue> srq, int sendQueueSize, ibv_qp_type qpType)
        : Psn(static_cast<i32>(GetCycleCount() & 0xffffff)), Ctx(std::move(ctx)), CQ(std::move(cq)), SRQ(std::move(srq)) {
        TIBContext::TGuard guard(Ctx.Get());
        ibv_qp_init_attr attr;
        memset(&attr, 0, sizeof(attr));
        attr.qp_context = this;
        // Sends and receives complete on one CQ. Receives come only from the shared queue, hence
        // max_recv_wr 0. sq_sig_all makes every send produce a completion. max_inline_data 16
        // matches the 16-byte inline threshold of the post methods.
        attr.send_cq = CQ->CQ;
        attr.recv_cq = CQ->CQ;
        attr.srq = SRQ->SRQ;
        attr.cap.max_send_wr = static_cast<ui32>(sendQueueSize);
        attr.cap.max_recv_wr = 0;
        attr.cap.max_send_sge = 1;
        attr.cap.max_recv_sge = 1;
        attr.cap.max_inline_data = 16;
        attr.qp_type = qpType;
        attr.sq_sig_all = 1;
        QP = (NIbDrv::ibv_create_qp)(Ctx->ProtDomain, &attr);
        if (!QP) {
            ThrowCreationError("ibv_create_qp");
        }
    }

    TQueuePair::~TQueuePair() {
        check_z((NIbDrv::ibv_destroy_qp)(QP), 398, "~TQueuePair");
    }

    // Posts one request built by a subclass and returns the library's result, 0 on success.
    int TQueuePair::Post(ibv_send_wr* wr) {
        ibv_send_wr* bad = nullptr;
        return ibv_post_send(QP, wr, &bad);
    }

    TUDQueuePair::TUDQueuePair(TIntrusivePtr<TIBPort> port, TIntrusivePtr<TComplectionQueue> cq,
                               TIntrusivePtr<TSharedReceiveQueue> srq, int sendQueueSize)
        : TQueuePair(port->Ctx, std::move(cq), std::move(srq), sendQueueSize, IBV_QPT_UD), Port(std::move(port)) {}

    TUDQueuePair::~TUDQueuePair() {
        Port = nullptr;
    }

    // A datagram queue pair has no peer. INIT sets partition index 0, the port and QKey; RTR sets
    // only the state; RTS sets a send PSN of 0. Each step runs only if the previous one succeeded,
    // and any refusal throws.
    void TUDQueuePair::Init() {
        ibv_qp_attr attr;
        memset(&attr, 0, sizeof(attr));
        attr.qp_state = IBV_QPS_INIT;
        attr.pkey_index = 0;
        attr.port_num = static_cast<ui8>(Port->Port);
        attr.qkey = QKey;
        bool ok = (NIbDrv::ibv_modify_qp)(QP, &attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_QKEY) == 0;
        attr.qp_state = IBV_QPS_RTR;
        ok = ok && (NIbDrv::ibv_modify_qp)(QP, &attr, IBV_QP_STATE) == 0;
        attr.qp_state = IBV_QPS_RTS;
        attr.sq_psn = 0;
        ok = ok && (NIbDrv::ibv_modify_qp)(QP, &attr, IBV_QP_STATE | IBV_QP_SQ_PSN) == 0;
        if (!ok) {
            ThrowCreationError("ibv_modify_qp");
        }
    }

    int TUDQueuePair::PostSend(ui64 wrId, const void* data, ui32 len, ui32 lkey, ibv_ah* ah, ui32 remoteQpn) {
        ibv_sge sge{reinterpret_cast<ui64>(data), len, lkey};
        // At 16 bytes or less the data is copied at post time, so its lkey is not used. Receivers
        // accept only datagrams carrying the QKey their own INIT set.
        ibv_send_wr wr = OneEntryRequest(&sge, wrId, IBV_WR_SEND, len <= 16);
        wr.wr.ud.ah = ah;
        wr.wr.ud.remote_qpn = remoteQpn;
        wr.wr.ud.remote_qkey = QKey;
        return Post(&wr);
    }

    TRCQueuePair::TRCQueuePair(TIntrusivePtr<TIBContext> ctx, TIntrusivePtr<TComplectionQueue> cq,
                               TIntrusivePtr<TSharedReceiveQueue> srq, int sendQueueSize)
        : TQueuePair(std::move(ctx), std::move(cq), std::move(srq), sendQueueSize, IBV_QPT_RC) {}

    // Each step returns false as soon as the library refuses it, and the queue pair stays in
    // whatever state it had reached.
    bool TRCQueuePair::Init(const ibv_ah_attr& ah, ui32 remoteQpn, ui32 remotePsn) {
        ibv_qp_attr attr;
        memset(&attr, 0, sizeof(attr));
        attr.qp_state = IBV_QPS_INIT;
        attr.port_num = ah.port_num;
        attr.pkey_index = 0;
        attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_ATOMIC;
        if ((NIbDrv::ibv_modify_qp)(QP, &attr, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT)) {
            return false;
        }
        attr.qp_state = IBV_QPS_RTR;
        // RTR needs the peer's address, queue pair number and the PSN the peer sends from.
        attr.path_mtu = IBV_MTU_512;
        attr.ah_attr = ah;
        attr.dest_qp_num = remoteQpn;
        attr.rq_psn = remotePsn;
        attr.max_dest_rd_atomic = 10;
        attr.min_rnr_timer = 12;
        if ((NIbDrv::ibv_modify_qp)(QP, &attr,
                                    IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_RQ_PSN | IBV_QP_DEST_QPN |
                                        IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER)) {
            return false;
        }
        attr.qp_state = IBV_QPS_RTS;
        // The local ACK timeout is 4.096 µs × 2^14, about 67 ms. A retry count of 7 with rnr_retry
        // 7 means the peer being not ready is retried without limit.
        attr.timeout = 14;
        attr.retry_cnt = 7;
        attr.rnr_retry = 7;
        // This send PSN must equal the remotePsn the peer passes to its own Init, so both sides
        // exchange GetPSN before either calls Init.
        attr.sq_psn = static_cast<ui32>(Psn);
        attr.max_rd_atomic = 10;
        return (NIbDrv::ibv_modify_qp)(QP, &attr,
                                       IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                                           IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC) == 0;
    }

    int TRCQueuePair::PostSend(ui64 wrId, const void* data, ui32 len, ui32 lkey, bool inlineData) {
        ibv_sge sge{reinterpret_cast<ui64>(data), len, lkey};
        ibv_send_wr wr = OneEntryRequest(&sge, wrId, IBV_WR_SEND, inlineData);
        return Post(&wr);
    }

    int TRCQueuePair::PostRDMAWrite(const void* data, ui32 len, ui32 lkey, ui64 remoteAddr, ui32 rkey) {
        ibv_sge sge{reinterpret_cast<ui64>(data), len, lkey};
        // wr_id is 0 here, so completions of RDMA writes cannot be told apart by id.
        ibv_send_wr wr = OneEntryRequest(&sge, 0, IBV_WR_RDMA_WRITE, len <= 16);
        wr.wr.rdma.remote_addr = remoteAddr;
        wr.wr.rdma.rkey = rkey;
        return Post(&wr);
    }

    TMemoryRegion::TMemoryRegion(TIntrusivePtr<TIBContext> ctx, ui64 size) : Ctx(std::move(ctx)) {
        const ui64 page = 4096;
        // Rounds up to whole 4096-byte pages and maps one page for size 0; for example, 100 gives
        // 4096, 8192 gives 8192 and 8193 gives 12288. Anonymous mappings are page-aligned and
        // zero-filled.
        MappedSize_ = size ? (size + page - 1) / page * page : page;
        Memory_ = mmap(nullptr, MappedSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (Memory_ == MAP_FAILED) {
            Memory_ = nullptr;
            throw TThrowLocation(K_SOURCE_FILE, __LINE__) + TSystemError() << "mmap of " << MappedSize_ << " bytes";
        }
        try {
            TIBContext::TGuard guard(Ctx.Get());
            // Only `size` bytes are registered, not the rounded mapping.
            MR = (NIbDrv::ibv_reg_mr)(Ctx->ProtDomain, Memory_, size,
                                     IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
        } catch (...) {
            // The mapping is undone on both a throw and a null result, since no destructor runs
            // for a failed constructor.
            munmap(Memory_, MappedSize_);
            throw;
        }
        if (!MR) {
            munmap(Memory_, MappedSize_);
            ThrowCreationError("ibv_reg_mr");
        }
    }

    TMemoryRegion::~TMemoryRegion() {
        // Deregistered before unmapping, so the device never refers to memory that has already
        // been released.
        check_z((NIbDrv::ibv_dereg_mr)(MR), 205, "~TMemoryRegion");
        munmap(Memory_, MappedSize_);
    }

    TAddressHandle::TAddressHandle(TIntrusivePtr<TIBContext> ctx, ibv_ah_attr* attr) : Ctx(std::move(ctx)) {
        TIBContext::TGuard guard(Ctx.Get());
        AH = (NIbDrv::ibv_create_ah)(Ctx->ProtDomain, attr);
        if (!AH) {
            ThrowCreationError("ibv_create_ah");
        }
    }

    TAddressHandle::~TAddressHandle() {
        check_z((NIbDrv::ibv_destroy_ah)(AH), 293, "~TAddressHandle");
    }

    TIntrusivePtr<TIBPort> GetIBDevice() {
        // The mutex serialises the first callers, so FindPort runs at most once per process.
        // Decided is set before the attempt, so a throw still counts as decided.
        TMutexGuard guard(PortCache.Lock);
        if (!PortCache.Decided) {
            PortCache.Decided = true;
            try {
                PortCache.Port = FindPort();
                if (PortCache.Port) {
                    // Registered only when a port was found; with a null cache there is nothing to
                    // release.
                    RegisterAtExit(&ReleasePort, nullptr, VerbsUserExitPriority);
                }
            } catch (...) {
                PortCache.Port = nullptr;  // whatever failed, the transport runs over UDP
            }
        }
        return PortCache.Port;
    }
}  // namespace NPakrel

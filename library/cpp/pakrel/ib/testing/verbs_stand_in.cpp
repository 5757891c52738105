// A software stand-in for the verbs library, loaded by the tests in its place:
// devices with ports, protection domains, memory regions, completion queues,
// shared receive queues and queue pairs of this process, linked to each other
// in memory. Sends, receives and RDMA writes are carried out when posted, so
// completions come in posting order. Knobs (the standin_* functions) set the
// devices and ports, make creations return nothing, posts fail, sends complete
// with errors, and put raw messages on a queue pair as if a peer sent them.
//
// Built as libibverbs.so.1 (and libibverbs.so); the variants built with
// STAND_IN_WITHOUT_QUERY_GID or STAND_IN_WITHOUT_CREATE_SRQ lack that entry
// point.

#include <infiniband/verbs.h>

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// extern "C" keeps the names unmangled, so they match the verbs API and the names StandIn passes
// to dlsym. Default visibility keeps them exported whatever visibility the library is built with.
#define STAND_IN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
    constexpr int MaxDevices = 4;
    constexpr int MaxPorts = 4;
    // The number of bytes a datagram receive carries in front of the payload, and the offset at
    // which Deliver writes the payload.
    constexpr size_t RoutingHeaderSize = 40;

    // A port whose Lid is 0 is reported with an Ethernet link layer by FillPortAttr and is never
    // matched by LID in FindPortByAh.
    struct TPortConfig {
        int State = IBV_PORT_ACTIVE;
        int Lid = 0;
        union ibv_gid Gids[16];
    };

    struct TDeviceConfig {
        int PortCount = 1;
        TPortConfig Ports[MaxPorts];
    };

    // Dev is the first member, so ibv_open_device casts the ibv_device pointer back to read Index.
    struct TDevice {
        ibv_device Dev;
        int Index = 0;
    };

    // ContextOf turns the ibv_context handed out by ibv_open_device back into this object by
    // subtracting the member offsets.
    struct TContext {
        int Device = 0;
        verbs_context Verbs;  // the context itself is its last member
    };

    struct TQp;

    // Each wrapper begins with its verbs struct, and the pointer handed out to callers is cast
    // back to the wrapper in every entry point.
    struct TCq {
        ibv_cq Cq;
        std::deque<ibv_wc> Entries;
    };

    struct TSrq {
        ibv_srq Srq;
        struct TRecv {
            uint64_t WrId;
            ibv_sge Sge;
        };
        // Receives are consumed from the front, so they complete in the order they were posted.
        std::deque<TRecv> Posted;
        uint32_t MaxWr = 0;
    };

    struct TMr {
        ibv_mr Mr;
        int Access = 0;
    };

    struct TAh {
        ibv_ah Ah;
        ibv_ah_attr Attr;
    };

    // The bytes are copied at post time, so a blocked send does not depend on the sender's buffer
    // afterwards.
    struct TRcWork {
        uint64_t WrId;
        ibv_wc_opcode Opcode;
        std::string Bytes;
        uint64_t RemoteAddr;
        uint32_t Rkey;
    };

    struct TQp {
        ibv_qp Qp;
        std::deque<TRcWork> Blocked;  // waiting for the receiver to post receives
        int RnrRetry = 0;
        uint32_t MaxSendWr = 0;
        uint32_t MaxInline = 0;
        // Compared with MaxSendWr in PostOne and lowered by PollCq when a send-side completion is
        // polled.
        uint32_t Outstanding = 0;  // sends posted whose completions were not polled
        uint32_t Qkey = 0;
        int Port = 0;
        uint32_t DestQpn = 0;
        uint32_t SqPsn = 0;
        uint32_t RqPsn = 0;
        ibv_ah_attr Av;
    };

    struct TState {
        std::recursive_mutex Lock;
        int DeviceCount = 1;
        TDeviceConfig Devices[MaxDevices];
        TDevice DeviceObjects[MaxDevices];
        int ForkInitResult = 0;
        std::set<std::string> FailCreate;
        int FailPosts = 0;
        int ErrorCompletions = 0;
        uint32_t MaxDatagram = 4096;
        // This count is raised by Create and by device lists, and lowered by Destroy and
        // ibv_free_device_list; the test fixture expects it to be 0 at the end.
        long Live = 0;
        std::map<std::string, long> Calls;
        // Queue pair numbers and region keys only increase, and Reset does not touch them, so they
        // stay unique across tests in one process.
        uint32_t NextQpn = 0x100;
        uint32_t NextKey = 0x1000;
        std::map<uint32_t, TQp*> Qps;
        std::set<TMr*> Mrs;
        std::set<TCq*> Cqs;

        TState() {
            Reset(1);
        }

        // Only configuration and fault knobs are reset. Live, Calls, the object maps and the
        // number counters keep their values.
        void Reset(int devices) {
            DeviceCount = devices;
            for (int d = 0; d < MaxDevices; ++d) {
                Devices[d] = TDeviceConfig();
                for (int p = 0; p < MaxPorts; ++p) {
                    TPortConfig& port = Devices[d].Ports[p];
                    // Gives each device and port its own LID. Port 1 of device 0 gets 1, and port
                    // 1 of device 1 gets 5.
                    port.Lid = 1 + d * MaxPorts + p;
                    memset(port.Gids, 0, sizeof(port.Gids));
                    // Only GID index 0 is filled, and its last two bytes differ per device and
                    // port. FindPortByAh matches global addresses against this entry alone.
                    port.Gids[0].raw[0] = 0xfe;
                    port.Gids[0].raw[1] = 0x80;
                    port.Gids[0].raw[14] = static_cast<uint8_t>(d);
                    port.Gids[0].raw[15] = static_cast<uint8_t>(p + 1);
                }
            }
            ForkInitResult = 0;
            FailCreate.clear();
            FailPosts = 0;
            ErrorCompletions = 0;
            MaxDatagram = 4096;
        }

        bool Fails(const char* what) {
            return FailCreate.count(what) != 0;
        }
    };

    // Freed when the library is unloaded, by the loader's finalizer: a
    // process releases its verbs objects in its at-exit handlers, which can
    // run after this library's static destructors but always before that.
    TState* StatePointer = nullptr;

    TState& State() {
        // The first call creates the state and records it in StatePointer for DropState; later
        // calls return the same object.
        static TState* state = StatePointer = new TState;
        return *state;
    }

    __attribute__((destructor)) void DropState() {
        delete StatePointer;
    }

    using TGuard = std::lock_guard<std::recursive_mutex>;

    TContext* ContextOf(ibv_context* ctx) {
        return reinterpret_cast<TContext*>(reinterpret_cast<char*>(ctx) - offsetof(TContext, Verbs) -
                                           offsetof(verbs_context, context));
    }

    // Port numbers are 1-based. Out-of-range devices or ports give null, which callers turn into
    // EINVAL or LID 0.
    TPortConfig* PortOf(int device, int port) {
        TState& s = State();
        if (device < 0 || device >= s.DeviceCount || port < 1 || port > s.Devices[device].PortCount) {
            return nullptr;
        }
        return &s.Devices[device].Ports[port - 1];
    }

    void FillPortAttr(const TPortConfig& port, ibv_port_attr* attr) {
        memset(attr, 0, sizeof(*attr));
        attr->state = static_cast<ibv_port_state>(port.State);
        attr->max_mtu = IBV_MTU_4096;
        attr->active_mtu = IBV_MTU_4096;
        attr->gid_tbl_len = 16;
        attr->lid = static_cast<uint16_t>(port.Lid);
        attr->link_layer = port.Lid ? IBV_LINK_LAYER_INFINIBAND : IBV_LINK_LAYER_ETHERNET;
    }

    int QueryPortExtended(ibv_context* ctx, uint8_t portNum, ibv_port_attr* attr, size_t len) {
        TGuard guard(State().Lock);
        ++State().Calls["query_port"];
        TPortConfig* port = PortOf(ContextOf(ctx)->Device, portNum);
        // A caller's attribute buffer shorter than ibv_port_attr is refused rather than partly
        // filled.
        if (!port || len < sizeof(ibv_port_attr)) {
            return EINVAL;
        }
        FillPortAttr(*port, attr);
        return 0;
    }

    // An address range fits when [addr, addr + len) lies inside the region. For a region at 0x1000
    // of 16 bytes, 8 bytes at 0x1008 fit, and 9 do not. Remote access also needs
    // IBV_ACCESS_REMOTE_WRITE.
    TMr* FindMr(uint32_t key, bool remote, uint64_t addr, uint64_t len) {
        for (TMr* mr : State().Mrs) {
            if ((remote ? mr->Mr.rkey : mr->Mr.lkey) != key) {
                continue;
            }
            uint64_t start = reinterpret_cast<uint64_t>(mr->Mr.addr);
            if (addr >= start && addr + len <= start + mr->Mr.length &&
                (!remote || (mr->Access & IBV_ACCESS_REMOTE_WRITE))) {
                return mr;
            }
            // Keys come from the increasing NextKey, so the first region with this key is the only
            // candidate.
            return nullptr;
        }
        return nullptr;
    }

    void Complete(TCq* cq, const ibv_wc& wc) {
        cq->Entries.push_back(wc);
    }

    ibv_wc SendCompletion(TQp* qp, uint64_t wrId, ibv_wc_opcode opcode, ibv_wc_status status) {
        ibv_wc wc;
        memset(&wc, 0, sizeof(wc));
        wc.wr_id = wrId;
        wc.status = status;
        wc.opcode = opcode;
        wc.qp_num = qp->Qp.qp_num;
        return wc;
    }

    // Puts `len` bytes (after an optional routing header) into the next
    // receive of `dst`'s shared queue and completes it. False when no
    // receive is posted.
    bool Deliver(TQp* dst, uint32_t srcQpn, uint16_t slid, uint8_t sl, const ibv_grh* grh, const void* data,
                 size_t len, ibv_wc_status status) {
        // TSrq begins with its ibv_srq, so the queue pair's srq pointer casts back to it.
        TSrq* srq = reinterpret_cast<TSrq*>(dst->Qp.srq);
        if (!srq || srq->Posted.empty()) {
            return false;
        }
        TSrq::TRecv recv = srq->Posted.front();
        srq->Posted.pop_front();
        ibv_wc wc;
        memset(&wc, 0, sizeof(wc));
        wc.wr_id = recv.WrId;
        wc.opcode = IBV_WC_RECV;
        wc.qp_num = dst->Qp.qp_num;
        wc.src_qp = srcQpn;
        wc.slid = slid;
        wc.sl = sl;
        wc.status = status;
        size_t header = grh ? RoutingHeaderSize : 0;
        // With the routing header, a 36-byte datagram needs a receive of at least 76 bytes.
        // Otherwise the receive is still consumed, but it completes with IBV_WC_LOC_LEN_ERR and no
        // bytes copied.
        if (status == IBV_WC_SUCCESS && header + len > recv.Sge.length) {
            wc.status = IBV_WC_LOC_LEN_ERR;
        }
        if (wc.status == IBV_WC_SUCCESS) {
            char* buf = reinterpret_cast<char*>(recv.Sge.addr);
            if (grh) {
                // The header struct goes at the start of the buffer, and the payload follows after
                // RoutingHeaderSize bytes.
                memcpy(buf, grh, sizeof(*grh));
                wc.wc_flags |= IBV_WC_GRH;
            }
            memcpy(buf + header, data, len);
            wc.byte_len = static_cast<uint32_t>(header + len);
        }
        // The completion goes to the receiving queue pair's receive queue, which may be the
        // sender's own queue, as in the tests.
        Complete(reinterpret_cast<TCq*>(dst->Qp.recv_cq), wc);
        return true;
    }

    // The bytes of a one-entry work request: inline or from a registered region.
    bool Gather(TQp* qp, const ibv_send_wr* wr, std::string* out, ibv_wc_status* status) {
        // A request with no entries carries an empty message.
        if (wr->num_sge != 1) {
            out->clear();
            return wr->num_sge == 0;
        }
        const ibv_sge& sge = wr->sg_list[0];
        // Inline data needs no registration. Otherwise the lkey must name a region that covers all
        // the bytes, or the send completes with IBV_WC_LOC_PROT_ERR.
        if (!(wr->send_flags & IBV_SEND_INLINE) && !FindMr(sge.lkey, false, sge.addr, sge.length)) {
            *status = IBV_WC_LOC_PROT_ERR;
            return false;
        }
        (void)qp;
        // The bytes are copied here, so the caller may reuse an inline buffer as soon as the post
        // returns.
        out->assign(reinterpret_cast<const char*>(sge.addr), sge.length);
        return true;
    }

    TPortConfig* FindPortByAh(const ibv_ah_attr& attr, int* device, int* portNum) {
        TState& s = State();
        for (int d = 0; d < s.DeviceCount; ++d) {
            for (int p = 1; p <= s.Devices[d].PortCount; ++p) {
                TPortConfig& port = s.Devices[d].Ports[p - 1];
                // A global address matches only GID index 0; otherwise the port needs the same
                // nonzero LID, so a dlid of 0 matches nothing.
                bool match = attr.is_global ? memcmp(port.Gids[0].raw, attr.grh.dgid.raw, 16) == 0
                                            : (attr.dlid != 0 && port.Lid == attr.dlid);
                if (match) {
                    *device = d;
                    *portNum = p;
                    return &port;
                }
            }
        }
        return nullptr;
    }

    // Carries out one send or RDMA write of a connected queue pair and
    // completes it; false when the receiver has no receive posted and the
    // sender retries for ever (rnr_retry 7), so it waits for one.
    bool ExecuteRc(TQp* qp, const TRcWork& work) {
        TState& s = State();
        auto it = s.Qps.find(qp->DestQpn);
        TQp* dst = it == s.Qps.end() ? nullptr : it->second;
        ibv_wc_status status = IBV_WC_SUCCESS;
        // A connected send completes with IBV_WC_RETRY_EXC_ERR unless the peer is connected back
        // to this queue pair, its receive PSN equals this send PSN, and it is in RTR or RTS.
        if (!dst || dst->DestQpn != qp->Qp.qp_num || dst->RqPsn != qp->SqPsn ||
            (dst->Qp.state != IBV_QPS_RTR && dst->Qp.state != IBV_QPS_RTS)) {
            status = IBV_WC_RETRY_EXC_ERR;
        } else if (work.Opcode == IBV_WC_RDMA_WRITE) {
            // An RDMA write needs an rkey whose region covers the target range and allows remote
            // writes.
            if (!FindMr(work.Rkey, true, work.RemoteAddr, work.Bytes.size())) {
                status = IBV_WC_REM_ACCESS_ERR;
            } else {
                memcpy(reinterpret_cast<void*>(work.RemoteAddr), work.Bytes.data(), work.Bytes.size());
            }
        } else {
            TPortConfig* own = PortOf(ContextOf(qp->Qp.context)->Device, qp->Port);
            uint16_t ownLid = own ? static_cast<uint16_t>(own->Lid) : 0;
            if (!Deliver(dst, qp->Qp.qp_num, ownLid, 0, nullptr, work.Bytes.data(), work.Bytes.size(),
                         IBV_WC_SUCCESS)) {
                // The send is left uncompleted so the caller queues it. With any other rnr_retry
                // value, a missing receive completes it with IBV_WC_RNR_RETRY_EXC_ERR.
                if (qp->RnrRetry == 7) {
                    return false;
                }
                status = IBV_WC_RNR_RETRY_EXC_ERR;
            }
        }
        Complete(reinterpret_cast<TCq*>(qp->Qp.send_cq), SendCompletion(qp, work.WrId, work.Opcode, status));
        return true;
    }

    // Sends that waited for receives go out, in order per queue pair.
    void RetryBlocked() {
        // For each queue pair, the loop stops at the first work that still cannot go, so later
        // work never overtakes it.
        for (auto& [qpn, qp] : State().Qps) {
            while (!qp->Blocked.empty() && ExecuteRc(qp, qp->Blocked.front())) {
                qp->Blocked.pop_front();
            }
        }
    }

    int PostOne(TQp* qp, ibv_send_wr* wr) {
        TState& s = State();
        ++s.Calls[wr->opcode == IBV_WR_RDMA_WRITE ? "rdma_write" : "post_send"];
        // Injected post failures come before every other check and are counted in Calls, because
        // the counter was already raised.
        if (s.FailPosts > 0) {
            --s.FailPosts;
            return ENOMEM;
        }
        // A queue pair not in RTS gives EINVAL, and a full send queue gives ENOMEM. With MaxSendWr
        // 10, the eleventh send before any completion is polled is refused.
        if (qp->Qp.state != IBV_QPS_RTS || qp->Outstanding >= qp->MaxSendWr) {
            return qp->Qp.state != IBV_QPS_RTS ? EINVAL : ENOMEM;
        }
        if ((wr->send_flags & IBV_SEND_INLINE) && wr->num_sge == 1 && wr->sg_list[0].length > qp->MaxInline) {
            return EINVAL;
        }
        TCq* cq = reinterpret_cast<TCq*>(qp->Qp.send_cq);
        ibv_wc_opcode opcode = wr->opcode == IBV_WR_RDMA_WRITE ? IBV_WC_RDMA_WRITE : IBV_WC_SEND;
        ibv_wc_status status = IBV_WC_SUCCESS;
        std::string bytes;
        // An injected error completion delivers nothing and gathers no bytes.
        if (s.ErrorCompletions > 0) {
            --s.ErrorCompletions;
            status = IBV_WC_RETRY_EXC_ERR;
        } else if (Gather(qp, wr, &bytes, &status)) {
            int device = ContextOf(qp->Qp.context)->Device;
            TPortConfig* own = PortOf(device, qp->Port);
            uint16_t ownLid = own ? static_cast<uint16_t>(own->Lid) : 0;
            if (qp->Qp.qp_type == IBV_QPT_UD) {
                TAh* ah = reinterpret_cast<TAh*>(wr->wr.ud.ah);
                int dstDevice = 0;
                int dstPort = 0;
                // When no port matches, dstPort stays 0. An initialized queue pair never has port
                // 0, since INIT needs a valid port, so the datagram is lost.
                FindPortByAh(ah->Attr, &dstDevice, &dstPort);
                auto it = s.Qps.find(wr->wr.ud.remote_qpn);
                // A datagram larger than MaxDatagram completes the sender with IBV_WC_LOC_LEN_ERR
                // and is not delivered.
                if (bytes.size() > s.MaxDatagram) {
                    status = IBV_WC_LOC_LEN_ERR;
                } else if (it != s.Qps.end() && it->second->Qp.qp_type == IBV_QPT_UD &&
                           ContextOf(it->second->Qp.context)->Device == dstDevice && it->second->Port == dstPort &&
                           it->second->Qkey == wr->wr.ud.remote_qkey &&
                           (it->second->Qp.state == IBV_QPS_RTR || it->second->Qp.state == IBV_QPS_RTS)) {
                    ibv_grh grh;
                    memset(&grh, 0, sizeof(grh));
                    if (own) {
                        grh.sgid = own->Gids[0];
                    }
                    TPortConfig* dst = PortOf(dstDevice, dstPort);
                    if (dst) {
                        grh.dgid = dst->Gids[0];
                    }
                    grh.hop_limit = ah->Attr.grh.hop_limit;
                    Deliver(it->second, qp->Qp.qp_num, ownLid, ah->Attr.sl, &grh, bytes.data(), bytes.size(),
                            IBV_WC_SUCCESS);
                }
                // A datagram nobody takes is lost; the sender is not told.
            } else {
                TRcWork work{wr->wr_id, opcode, std::move(bytes), wr->wr.rdma.remote_addr, wr->wr.rdma.rkey};
                ++qp->Outstanding;
                // If earlier work is blocked, this work queues behind it to keep the order. Its
                // completion then comes later from ExecuteRc, and Outstanding is already counted.
                if (!qp->Blocked.empty() || !ExecuteRc(qp, work)) {
                    qp->Blocked.push_back(std::move(work));
                }
                return 0;
            }
        }
        // Datagram sends, failed gathers and injected errors complete at once. A datagram
        // completes with success even when nobody received it.
        ++qp->Outstanding;
        Complete(cq, SendCompletion(qp, wr->wr_id, opcode, status));
        return 0;
    }

    int PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) {
        TGuard guard(State().Lock);
        // The loop stops at the first failing request and reports it in `bad`; the requests before
        // it have already been carried out.
        for (; wr; wr = wr->next) {
            int rc = PostOne(reinterpret_cast<TQp*>(qp), wr);
            if (rc) {
                *bad = wr;
                return rc;
            }
        }
        return 0;
    }

    int PostSrqRecv(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad) {
        TGuard guard(State().Lock);
        TSrq* s = reinterpret_cast<TSrq*>(srq);
        for (; wr; wr = wr->next) {
            // Each receive takes exactly one entry. A full queue refuses the request with ENOMEM,
            // keeping those already posted.
            if (wr->num_sge != 1 || s->Posted.size() >= s->MaxWr) {
                *bad = wr;
                return ENOMEM;
            }
            s->Posted.push_back(TSrq::TRecv{wr->wr_id, wr->sg_list[0]});
        }
        // New receives may let blocked connected sends go out, so those sends complete inside this
        // call.
        RetryBlocked();
        return 0;
    }

    int PollCq(ibv_cq* cq, int n, ibv_wc* out) {
        TGuard guard(State().Lock);
        TCq* c = reinterpret_cast<TCq*>(cq);
        int count = 0;
        while (count < n && !c->Entries.empty()) {
            out[count] = c->Entries.front();
            c->Entries.pop_front();
            // Receive opcodes carry the IBV_WC_RECV bit, so only send-side completions free a send
            // slot.
            if (!(out[count].opcode & IBV_WC_RECV)) {
                auto it = State().Qps.find(out[count].qp_num);
                // Injected send completions may find Outstanding at 0; it then stays at 0.
                if (it != State().Qps.end() && it->second->Outstanding > 0) {
                    --it->second->Outstanding;
                }
            }
            ++count;
        }
        return count;
    }

    template <typename T>
    T* Create() {
        // Every object made here counts as live until Destroy, so the fixture's check catches any
        // verbs object left undestroyed.
        T* obj = new T();
        ++State().Live;
        return obj;
    }

    template <typename T>
    void Destroy(T* obj) {
        delete obj;
        --State().Live;
    }

    // Accepts only the exact attribute masks and values listed for each state change; anything
    // else makes ibv_modify_qp fail with EINVAL and leaves the queue pair unchanged.
    bool CheckModify(TQp* qp, const ibv_qp_attr* attr, int mask) {
        const bool rc = qp->Qp.qp_type == IBV_QPT_RC;
        switch (attr->qp_state) {
            case IBV_QPS_INIT:
                // INIT needs the RESET state, pkey index 0 and a port that exists on the context's
                // device.
                if (qp->Qp.state != IBV_QPS_RESET || attr->pkey_index != 0 ||
                    !PortOf(ContextOf(qp->Qp.context)->Device, attr->port_num)) {
                    return false;
                }
                if (rc) {
                    return mask == (IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT) &&
                           attr->qp_access_flags ==
                               (IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_ATOMIC);
                }
                return mask == (IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_QKEY);
            case IBV_QPS_RTR:
                if (qp->Qp.state != IBV_QPS_INIT) {
                    return false;
                }
                if (rc) {
                    return mask == (IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_RQ_PSN | IBV_QP_DEST_QPN |
                                    IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER) &&
                           attr->path_mtu == IBV_MTU_512 && attr->max_dest_rd_atomic == 10 &&
                           attr->min_rnr_timer == 12 && attr->ah_attr.port_num == qp->Port;
                }
                return mask == IBV_QP_STATE;
            case IBV_QPS_RTS:
                if (qp->Qp.state != IBV_QPS_RTR) {
                    return false;
                }
                if (rc) {
                    return mask == (IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                                    IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC) &&
                           attr->timeout == 14 && attr->retry_cnt == 7 && attr->rnr_retry == 7 &&
                           attr->max_rd_atomic == 10;
                }
                // A datagram queue pair goes to RTS only with the state and sq_psn bits, and
                // sq_psn 0.
                return mask == (IBV_QP_STATE | IBV_QP_SQ_PSN) && attr->sq_psn == 0;
            default:
                return false;
        }
    }
}  // namespace

// ---- knobs for the tests ----

STAND_IN_EXPORT void standin_reset(int devices) {
    TGuard guard(State().Lock);
    State().Reset(devices);
}

STAND_IN_EXPORT void standin_set_ports(int device, int count) {
    TGuard guard(State().Lock);
    // Takes effect on the next port query or lookup, since PortOf and ibv_query_device read the
    // count each time.
    State().Devices[device].PortCount = count;
}

STAND_IN_EXPORT void standin_set_port(int device, int port, int state, int lid) {
    TGuard guard(State().Lock);
    State().Devices[device].Ports[port - 1].State = state;
    State().Devices[device].Ports[port - 1].Lid = lid;
}

STAND_IN_EXPORT void standin_set_fork_init_result(int result) {
    TGuard guard(State().Lock);
    State().ForkInitResult = result;
}

// "open_device", "alloc_pd", "create_cq", "create_srq", "create_qp", "reg_mr" or "create_ah".
STAND_IN_EXPORT void standin_fail_create(const char* what, int fail) {
    TGuard guard(State().Lock);
    // The creation named by `what` keeps failing until this is called again with `fail` 0.
    if (fail) {
        State().FailCreate.insert(what);
    } else {
        State().FailCreate.erase(what);
    }
}

// The next `count` sends fail to post.
STAND_IN_EXPORT void standin_fail_posts(int count) {
    TGuard guard(State().Lock);
    // Replaces any remaining count rather than adding to it.
    State().FailPosts = count;
}

// The next `count` sends complete with an error status.
STAND_IN_EXPORT void standin_error_completions(int count) {
    TGuard guard(State().Lock);
    State().ErrorCompletions = count;
}

STAND_IN_EXPORT void standin_set_max_datagram(unsigned bytes) {
    TGuard guard(State().Lock);
    State().MaxDatagram = bytes;
}

STAND_IN_EXPORT long standin_live_objects() {
    TGuard guard(State().Lock);
    return State().Live;
}

// How often "fork_init", "get_device_list", "query_port" or "reg_mr" was
// called, or "post_send" and "rdma_write" posted (failed posts included).
STAND_IN_EXPORT long standin_calls(const char* name) {
    TGuard guard(State().Lock);
    // operator[] inserts a zero entry for a name never counted, so unknown names return 0.
    return State().Calls[name];
}

// A message on queue pair `qpn` as if queue pair `srcQpn` sent it; a
// datagram queue pair gets the 40-byte routing header in front. Returns 0,
// or -1 when there is no such queue pair or no receive posted.
STAND_IN_EXPORT int standin_inject(unsigned qpn, unsigned srcQpn, const void* data, unsigned len, int status) {
    TGuard guard(State().Lock);
    auto it = State().Qps.find(qpn);
    if (it == State().Qps.end()) {
        return -1;
    }
    TQp* qp = it->second;
    ibv_grh grh;
    memset(&grh, 0, sizeof(grh));
    bool ud = qp->Qp.qp_type == IBV_QPT_UD;
    // The message arrives as if sent from LID 1 with service level 0. Datagram queue pairs get a
    // zeroed routing header in front.
    return Deliver(qp, srcQpn, 1, 0, ud ? &grh : nullptr, data, len, static_cast<ibv_wc_status>(status)) ? 0 : -1;
}

// A send completion on queue pair `qpn` that no post asked for.
STAND_IN_EXPORT int standin_inject_send_completion(unsigned qpn, unsigned long long wrId, int status) {
    TGuard guard(State().Lock);
    auto it = State().Qps.find(qpn);
    if (it == State().Qps.end()) {
        return -1;
    }
    // Outstanding is not raised here, and PollCq lowers it only while it is positive.
    Complete(reinterpret_cast<TCq*>(it->second->Qp.send_cq),
             SendCompletion(it->second, wrId, IBV_WC_SEND, static_cast<ibv_wc_status>(status)));
    return 0;
}

// ---- the verbs entry points ----

STAND_IN_EXPORT int ibv_fork_init(void) {
    TGuard guard(State().Lock);
    ++State().Calls["fork_init"];
    return State().ForkInitResult;
}

STAND_IN_EXPORT ibv_device** ibv_get_device_list(int* num) {
    TGuard guard(State().Lock);
    TState& s = State();
    ++s.Calls["get_device_list"];
    // The list has one extra slot for the null terminator. The entries point into DeviceObjects,
    // so they stay valid after the list itself is freed.
    auto** list = new ibv_device*[static_cast<size_t>(s.DeviceCount) + 1];
    for (int d = 0; d < s.DeviceCount; ++d) {
        TDevice& dev = s.DeviceObjects[d];
        memset(&dev.Dev, 0, sizeof(dev.Dev));
        dev.Index = d;
        snprintf(dev.Dev.name, sizeof(dev.Dev.name), "standin%d", d);
        dev.Dev.node_type = IBV_NODE_CA;
        dev.Dev.transport_type = IBV_TRANSPORT_IB;
        list[d] = &dev.Dev;
    }
    list[s.DeviceCount] = nullptr;
    if (num) {
        *num = s.DeviceCount;
    }
    // Each list counts as a live object until ibv_free_device_list, which TDevice calls in its
    // destructor.
    ++s.Live;
    return list;
}

STAND_IN_EXPORT void ibv_free_device_list(ibv_device** list) {
    TGuard guard(State().Lock);
    delete[] list;
    --State().Live;
}

STAND_IN_EXPORT ibv_context* ibv_open_device(ibv_device* device) {
    TGuard guard(State().Lock);
    if (State().Fails("open_device")) {
        return nullptr;
    }
    TContext* ctx = Create<TContext>();
    // The device pointer is cast back to read the index that ibv_get_device_list assigned.
    ctx->Device = reinterpret_cast<TDevice*>(device)->Index;
    memset(&ctx->Verbs, 0, sizeof(ctx->Verbs));
    // Marking the context as extended makes the verbs header's inline functions use
    // Verbs.query_port. The ops table is where ibv_post_send, ibv_post_srq_recv and ibv_poll_cq
    // find their implementations.
    ctx->Verbs.sz = sizeof(verbs_context);
    ctx->Verbs.query_port = &QueryPortExtended;
    ibv_context& c = ctx->Verbs.context;
    c.device = device;
    c.abi_compat = __VERBS_ABI_IS_EXTENDED;
    c.ops.poll_cq = &PollCq;
    c.ops.post_send = &PostSend;
    c.ops.post_srq_recv = &PostSrqRecv;
    return &c;
}

STAND_IN_EXPORT int ibv_close_device(ibv_context* ctx) {
    TGuard guard(State().Lock);
    Destroy(ContextOf(ctx));
    return 0;
}

STAND_IN_EXPORT int ibv_query_device(ibv_context* ctx, ibv_device_attr* attr) {
    TGuard guard(State().Lock);
    memset(attr, 0, sizeof(*attr));
    // Reports the port count set for this device, which may have been changed by
    // standin_set_ports.
    attr->phys_port_cnt = static_cast<uint8_t>(State().Devices[ContextOf(ctx)->Device].PortCount);
    attr->max_qp_wr = 16384;
    attr->max_cqe = 65536;
    return 0;
}

// The old entry point, for callers whose context has no extended query.
STAND_IN_EXPORT int(ibv_query_port)(ibv_context* ctx, uint8_t port, _compat_ibv_port_attr* attr) {
    // The caller's buffer is filled as a full ibv_port_attr.
    return QueryPortExtended(ctx, port, reinterpret_cast<ibv_port_attr*>(attr), sizeof(ibv_port_attr));
}

#ifndef STAND_IN_WITHOUT_QUERY_GID
STAND_IN_EXPORT int ibv_query_gid(ibv_context* ctx, uint8_t portNum, int index, union ibv_gid* gid) {
    TGuard guard(State().Lock);
    TPortConfig* port = PortOf(ContextOf(ctx)->Device, portNum);
    // Each port has 16 GID entries, of which only index 0 is nonzero.
    if (!port || index < 0 || index >= 16) {
        return EINVAL;
    }
    *gid = port->Gids[index];
    return 0;
}
#endif

STAND_IN_EXPORT ibv_pd* ibv_alloc_pd(ibv_context* ctx) {
    TGuard guard(State().Lock);
    if (State().Fails("alloc_pd")) {
        return nullptr;
    }
    ibv_pd* pd = Create<ibv_pd>();
    pd->context = ctx;
    return pd;
}

STAND_IN_EXPORT int ibv_dealloc_pd(ibv_pd* pd) {
    TGuard guard(State().Lock);
    Destroy(pd);
    return 0;
}

STAND_IN_EXPORT ibv_mr*(ibv_reg_mr)(ibv_pd* pd, void* addr, size_t length, int access) {
    TGuard guard(State().Lock);
    ++State().Calls["reg_mr"];
    // A null address fails the same way as an injected failure, with errno set to EINVAL. Both
    // cases still count as calls.
    if (State().Fails("reg_mr") || !addr) {
        errno = EINVAL;
        return nullptr;
    }
    TMr* mr = Create<TMr>();
    mr->Mr.context = pd->context;
    mr->Mr.pd = pd;
    mr->Mr.addr = addr;
    mr->Mr.length = length;
    // The lkey and rkey are consecutive, distinct numbers, so FindMr can tell local and remote
    // lookups apart.
    mr->Mr.lkey = State().NextKey++;
    mr->Mr.rkey = State().NextKey++;
    mr->Access = access;
    State().Mrs.insert(mr);
    return &mr->Mr;
}

STAND_IN_EXPORT ibv_mr* ibv_reg_mr_iova2(ibv_pd* pd, void* addr, size_t length, uint64_t, unsigned access) {
    // The iova argument is ignored; the region is registered at `addr`.
    return (ibv_reg_mr)(pd, addr, length, static_cast<int>(access));
}

STAND_IN_EXPORT int ibv_dereg_mr(ibv_mr* mr) {
    TGuard guard(State().Lock);
    // Removing the region from Mrs first means later sends naming its keys fail the lookup.
    State().Mrs.erase(reinterpret_cast<TMr*>(mr));
    Destroy(reinterpret_cast<TMr*>(mr));
    return 0;
}

STAND_IN_EXPORT ibv_cq* ibv_create_cq(ibv_context* ctx, int cqe, void* cqContext, ibv_comp_channel* channel, int) {
    TGuard guard(State().Lock);
    if (State().Fails("create_cq")) {
        return nullptr;
    }
    TCq* cq = Create<TCq>();
    cq->Cq.context = ctx;
    cq->Cq.channel = channel;
    cq->Cq.cq_context = cqContext;
    cq->Cq.cqe = cqe;
    State().Cqs.insert(cq);
    return &cq->Cq;
}

STAND_IN_EXPORT int ibv_destroy_cq(ibv_cq* cq) {
    TGuard guard(State().Lock);
    State().Cqs.erase(reinterpret_cast<TCq*>(cq));
    Destroy(reinterpret_cast<TCq*>(cq));
    return 0;
}

#ifndef STAND_IN_WITHOUT_CREATE_SRQ
STAND_IN_EXPORT ibv_srq* ibv_create_srq(ibv_pd* pd, ibv_srq_init_attr* attr) {
    TGuard guard(State().Lock);
    if (State().Fails("create_srq")) {
        return nullptr;
    }
    TSrq* srq = Create<TSrq>();
    srq->Srq.context = pd->context;
    srq->Srq.pd = pd;
    srq->Srq.srq_context = attr->srq_context;
    srq->MaxWr = attr->attr.max_wr;
    return &srq->Srq;
}
#endif

STAND_IN_EXPORT int ibv_destroy_srq(ibv_srq* srq) {
    TGuard guard(State().Lock);
    Destroy(reinterpret_cast<TSrq*>(srq));
    return 0;
}

STAND_IN_EXPORT ibv_qp* ibv_create_qp(ibv_pd* pd, ibv_qp_init_attr* attr) {
    TGuard guard(State().Lock);
    // Only connected and datagram queue pairs can be created; any other type returns null.
    if (State().Fails("create_qp") || (attr->qp_type != IBV_QPT_RC && attr->qp_type != IBV_QPT_UD)) {
        return nullptr;
    }
    TQp* qp = Create<TQp>();
    qp->Qp.context = pd->context;
    qp->Qp.pd = pd;
    qp->Qp.qp_context = attr->qp_context;
    qp->Qp.send_cq = attr->send_cq;
    qp->Qp.recv_cq = attr->recv_cq;
    qp->Qp.srq = attr->srq;
    // Numbers come from the increasing NextQpn, so the Qps map never holds two queue pairs under
    // one number.
    qp->Qp.qp_num = State().NextQpn++;
    qp->Qp.state = IBV_QPS_RESET;
    qp->Qp.qp_type = attr->qp_type;
    qp->MaxSendWr = attr->cap.max_send_wr;
    qp->MaxInline = attr->cap.max_inline_data;
    State().Qps[qp->Qp.qp_num] = qp;
    return &qp->Qp;
}

STAND_IN_EXPORT int ibv_destroy_qp(ibv_qp* qp) {
    TGuard guard(State().Lock);
    // Erasing the number first makes later connected sends toward it find no peer and complete
    // with IBV_WC_RETRY_EXC_ERR.
    State().Qps.erase(qp->qp_num);
    Destroy(reinterpret_cast<TQp*>(qp));
    return 0;
}

STAND_IN_EXPORT int ibv_modify_qp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
    TGuard guard(State().Lock);
    TQp* q = reinterpret_cast<TQp*>(qp);
    if (!CheckModify(q, attr, mask)) {
        return EINVAL;
    }
    // CheckModify has already limited qp_state to INIT, RTR or RTS, so the default case handles
    // RTS.
    switch (attr->qp_state) {
        case IBV_QPS_INIT:
            q->Port = attr->port_num;
            q->Qkey = attr->qkey;
            break;
        case IBV_QPS_RTR:
            // A datagram queue pair records nothing at RTR.
            if (qp->qp_type == IBV_QPT_RC) {
                q->DestQpn = attr->dest_qp_num;
                q->RqPsn = attr->rq_psn;
                q->Av = attr->ah_attr;
            }
            break;
        default:
            q->SqPsn = attr->sq_psn;
            q->RnrRetry = attr->rnr_retry;
            break;
    }
    qp->state = attr->qp_state;
    return 0;
}

STAND_IN_EXPORT ibv_ah* ibv_create_ah(ibv_pd* pd, ibv_ah_attr* attr) {
    TGuard guard(State().Lock);
    if (State().Fails("create_ah")) {
        return nullptr;
    }
    TAh* ah = Create<TAh>();
    ah->Ah.context = pd->context;
    ah->Ah.pd = pd;
    ah->Attr = *attr;
    return &ah->Ah;
}

STAND_IN_EXPORT int ibv_destroy_ah(ibv_ah* ah) {
    TGuard guard(State().Lock);
    Destroy(reinterpret_cast<TAh*>(ah));
    return 0;
}

STAND_IN_EXPORT int ibv_init_ah_from_wc(ibv_context*, uint8_t portNum, ibv_wc* wc, ibv_grh* grh, ibv_ah_attr* attr) {
    memset(attr, 0, sizeof(*attr));
    // The completion's source LID becomes the destination, so a reply goes back to the sender's
    // port.
    attr->dlid = wc->slid;
    attr->sl = wc->sl;
    attr->src_path_bits = wc->dlid_path_bits;
    attr->port_num = portNum;
    // When the receive carried a routing header, the sender's GID becomes the destination GID of a
    // global address.
    if (wc->wc_flags & IBV_WC_GRH) {
        attr->is_global = 1;
        attr->grh.dgid = grh->sgid;
        attr->grh.hop_limit = 0xff;
    }
    return 0;
}

// Entry points the transport looks up but never calls.
STAND_IN_EXPORT int ibv_query_pkey(ibv_context*, uint8_t, int, __be16*) { return EINVAL; }
STAND_IN_EXPORT const char* ibv_node_type_str(ibv_node_type) { return "unknown"; }
STAND_IN_EXPORT const char* ibv_wc_status_str(ibv_wc_status) { return "unknown"; }
// Returns the name that ibv_get_device_list wrote, of the form standin followed by the device
// index.
STAND_IN_EXPORT const char* ibv_get_device_name(ibv_device* device) { return device->name; }
STAND_IN_EXPORT int ibv_get_async_event(ibv_context*, ibv_async_event*) { return -1; }
STAND_IN_EXPORT const char* ibv_event_type_str(ibv_event_type) { return "unknown"; }
STAND_IN_EXPORT int ibv_query_qp(ibv_qp*, ibv_qp_attr*, int, ibv_qp_init_attr*) { return EINVAL; }
STAND_IN_EXPORT int ibv_resize_cq(ibv_cq*, int) { return EINVAL; }
STAND_IN_EXPORT void ibv_ack_async_event(ibv_async_event*) {}
STAND_IN_EXPORT ibv_comp_channel* ibv_create_comp_channel(ibv_context*) { return nullptr; }
STAND_IN_EXPORT int ibv_destroy_comp_channel(ibv_comp_channel*) { return EINVAL; }
STAND_IN_EXPORT int ibv_get_cq_event(ibv_comp_channel*, ibv_cq**, void**) { return -1; }
STAND_IN_EXPORT void ibv_ack_cq_events(ibv_cq*, unsigned int) {}
STAND_IN_EXPORT const char* ibv_port_state_str(ibv_port_state) { return "unknown"; }

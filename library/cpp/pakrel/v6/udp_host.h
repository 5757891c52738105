#pragma once

// NPakrel::IUdpHost: moves whole messages between processes over UDP. Each
// message sent is a transfer, cut into datagrams of the peer's packet size,
// paced by the peer's congestion control, retransmitted until the receiver
// reports it complete, and ended with a send result. Messages that arrive
// whole and verified are handed out as requests.
//
// A host given an InfiniBand client-server publishes its connect record in
// probe replies, connects to peers whose replies carry one, sends priority-1
// messages over a usable connection (again over UDP when that fails), and
// hands out the client-server's messages and results with its own.
//
//   TIntrusivePtr<IUdpHost> host = CreateUdpHost(socket);
//   int id = host->Send(peer, std::move(packet), DatagramChecksum(chain), nullptr, 1);
//   for (;;) { host->Step(); while (auto r = host->NextRequest()) ...; host->Wait(0.1); }
//
// Every operation but WakeUp belongs to the one thread that runs Step.

#include <functional>

#include "library/cpp/pakrel/socket/socket.h"
#include "library/cpp/pakrel/v6/congestion.h"
#include "library/cpp/pakrel/v6/data_packet.h"
#include "library/cpp/pakrel/v6/ib_interface.h"
#include "library/cpp/pakrel/v6/transfer_budget.h"
#include "library/cpp/pakrel/v6/udp_address.h"
#include "library/cpp/pakrel/v6/udp_request.h"
#include "util/generic/ptr.h"
#include "util/string/guid.h"

namespace NPakrel {
    struct TSendResult {
        int TransferId = 0;
        bool Success = false;
    };

    struct TPendingStats {
        ui32 InTransfers = 0;
        ui32 OutTransfers = 0;
        ui64 InBytes = 0;
        ui64 OutBytes = 0;
    };

    // The largest message a host sends or accepts.
    constexpr ui64 MaxMessageSize = 0x70000000;

    class IUdpHost: public TThrRefBase {
    public:
        // The oldest whole message received, or null.
        virtual THolder<TUdpRequest> NextRequest() = 0;
        // Starts a transfer of `data` (taken) with its DatagramChecksum; priority
        // 0, 1 or 2 (2 first, rotating). A null or all-zero `messageId` gets a new
        // random id (written back when all-zero). Returns the transfer id. The
        // next Wait returns at once unless a Step came between. A message
        // larger than a peer can hold, or more than the host holds for its
        // peer (TTransferBudget), fails at once: its result is already there.
        // Throws TSystemError, and starts nothing, when the kernel gives no
        // random bytes for the key of transfer ids (NewTransferId).
        virtual int Send(const TUdpAddress& to, THolder<TDataPacket> data, ui32 checksum, TGUID* messageId,
                         int priority) = 0;
        // The next finished transfer; false when none finished.
        virtual bool GetSendResult(TSendResult* result) = 0;
        // One pass of receiving, sending and housekeeping.
        virtual void Step() = 0;
        virtual void StepInfiniBand() = 0;
        // Sleeps until a datagram arrives, WakeUp is called, or the time passes.
        virtual void Wait(float seconds) = 0;
        // Thread-safe: ends a running Wait, or makes the next one return at once.
        virtual void WakeUp() = 0;
        virtual void GetPendingStats(TPendingStats* stats) = 0;
        virtual TString GetDebugText() = 0;
        // Sends the abort datagram with the configured abort key (SetAbortKey);
        // without a key nothing is sent and the result is 1.
        virtual int SendAbortDatagram(const TUdpAddress& to) = 0;
        virtual TIntrusivePtr<IPeerQueueStats> GetPeerQueueStats(const TUdpAddress& peer) = 0;
    };

    // A host around an opened socket, with the InfiniBand client-server `ib`
    // when there is one; null when this machine's addresses cannot be read.
    TIntrusivePtr<IUdpHost> CreateUdpHost(TIntrusivePtr<NPakrelSocket::ISocket> socket,
                                          TIntrusivePtr<IIBClientServer> ib = nullptr);

    // The step clock of a host: seconds from any fixed start.
    using TStepClock = std::function<double()>;

    namespace NPrivate {
        // A host whose steps measure time with `clock` (tests).
        TIntrusivePtr<IUdpHost> CreateUdpHost(TIntrusivePtr<NPakrelSocket::ISocket> socket, TStepClock clock,
                                              THostBounds bounds = {}, TIntrusivePtr<IIBClientServer> ib = nullptr);

        // What a host holds of an incoming transfer (tests): its attempt, a
        // number that tells it from earlier transfers under the same key, the
        // indices of the packets held, of either size, and the most it held
        // at once.
        struct THeldPackets {
            ui32 Attempt = 0;
            ui64 Serial = 0;
            TVector<i32> Indices;
            ui64 MostHeld = 0;
        };
        // False when the host (one CreateUdpHost made) holds no such transfer.
        bool HeldPackets(IUdpHost& host, const TUdpAddress& source, int id, THeldPackets* held);
        // How many packets of the transfers to a peer gave its deadline time
        // back since it last had none (tests).
        ui64 PeerProgress(IUdpHost& host, const TUdpAddress& to);
    }  // namespace NPrivate
}  // namespace NPakrel

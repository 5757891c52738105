// Any bytes from a connected InfiniBand peer, or any datagram on the
// connection set-up queue pair, through one client-server's Step. The first
// byte picks the queue pair (even: the peer's connection, odd: the datagram
// queue pair); the rest is the message. A peer that fails is connected anew.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "library/cpp/pakrel/ib/fuzz/stand_in_device.h"
#include "util/system/cyclecount.h"

using namespace NPakrel;

namespace {
    struct TWorld: NFuzzing::TStandInDevice {
        TWorld() : TStandInDevice(STAND_IN_PATH) {
            Connect();
        }

        void Step() {
            A->Step(GetCycleCount());
            B->Step(GetCycleCount());
            while (B->NextRequest()) {
            }
            TIBSendResult r;
            while (A->GetSendResult(&r)) {
            }
        }

        void Connect() {
            A = CreateIBClientServer(Port, Pool);
            B = CreateIBClientServer(Port, Pool);
            const ui8 local[4] = {127, 0, 0, 1};
            const TUdpAddress addrA = MakeIPv4Address(local, 1);
            const TUdpAddress addrB = MakeIPv4Address(local, 2);
            PeerA = A->ConnectPeer(B->GetConnectInfo(), addrB, addrA);
            for (int i = 0; i < 4; ++i) {
                Step();
            }
            PeerB = B->ConnectPeer(A->GetConnectInfo(), addrA, addrB);
        }

        TIntrusivePtr<IIBClientServer> A;
        TIntrusivePtr<IIBClientServer> B;
        TIntrusivePtr<IIBPeer> PeerA;
        TIntrusivePtr<IIBPeer> PeerB;
    };
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TWorld* world = new TWorld();
    if (size < 1 || size > 4097) {
        return 0;
    }
    if (world->PeerB->GetState() != IIBPeer::Connected) {
        world->Connect();
    }
    const bool datagram = data[0] & 1;
    const unsigned qpn = datagram ? static_cast<unsigned>(world->B->GetConnectInfo().Qpn)
                                  : NPakrel::NPrivate::GetIBPeerQpn(world->PeerB.Get());
    const unsigned src = NPakrel::NPrivate::GetIBPeerQpn(world->PeerA.Get());
    world->Inject(qpn, src, data + 1, static_cast<unsigned>(size - 1), IBV_WC_SUCCESS);
    world->Step();
    return 0;
}

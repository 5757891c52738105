/*
 * Plugs the "udp" transport into NKiv. A server gets a requester whose workers are bound to the
 * location's port. Every client request goes through one process-wide set of client workers bound
 * to a random port. A client request becomes a pending record with a fresh random id, filed with
 * the worker of the first resolved address family that has one, plus a request datagram queued to
 * that worker's send thread; the response or the time-out then settles the handle.
 */
#include "library/cpp/kiv/udp/udp.h"

#include <netinet/in.h>

#include "library/cpp/dns/cache.h"
#include "library/cpp/kiv/little_endian.h"
#include "util/generic/exception.h"
#include "util/generic/singleton.h"
#include "util/random/random.h"

namespace NUdp {
    namespace {
        // Client workers have no server callback: requests sent to them are ignored.
        class TClientProtos: public TProtos {
        public:
            TClientProtos() {
                // Keeps the port in 5000..5999: random low 16 bits of 0x1234 (4660) give 660, so
                // port 5660. A bind failure throws out of this constructor to the caller of
                // ClientProtos.
                const ui16 port = 5000 + (NextRandom32() & 0xFFFF) % 1000;
                TVector<TBoundSocket> sockets = BindSockets(port);
                Start(nullptr, sockets);
            }
        };

        // 16 bytes: two values of the thread's 64-bit generator, each little-endian.
        TString NewRequestId() {
            // Two 64-bit random values give 16 bytes, so two pending requests sharing an id is
            // unlikely; if it happens, TPendingTable::Add drops the older one.
            TString id;
            id.reserve(16);
            for (int half = 0; half < 2; ++half) {
                NKiv::AppendLittleEndian(id, NextRandom64(), 8);
            }
            return id;
        }

        class TProtocol: public NKiv::IProtocol {
        public:
            NKiv::IRequesterRef CreateRequester(IRequestCallback* callback,
                                                const NKiv::TParsedLocation& location) override {
                // Port 0 in the location lets the kernel pick a port for each socket separately;
                // ServerPort reads them back.
                TVector<TBoundSocket> sockets = BindSockets(location.GetPort());
                auto requester = MakeHolder<TRequester>();
                requester->Start(callback, sockets);
                return NKiv::IRequesterRef(requester.release());
            }

            NKiv::THandleRef ScheduleRequest(const NKiv::TMessage& message, NKiv::IAnswerCallback* callback,
                                             const NKiv::TServiceStatRef& stat) override {
                TUdpHandleRef handle(new TUdpHandle(message, callback, stat));
                TProtos* workers = ClientProtos();
                // The views point into the handle's own copy of the address.
                const NKiv::TParsedLocation location(handle->Message().Addr);
                const TDnsCacheEntry* resolved = ResolveCachedViaResolverThread(location.Host, location.GetPort());

                const addrinfo* target = nullptr;
                TProto* worker = nullptr;
                // Takes the first resolved address whose family has a client worker; an IPv6-only
                // host, for example, goes to the IPv6 worker. `target` then names that address.
                for (const addrinfo* info = resolved->Addr.Info(); info && !worker; info = info->ai_next) {
                    worker = workers->Find(info->ai_family);
                    target = info;
                }
                if (!worker) {
                    throw TThrowLocation("library/cpp/kiv/udp", 634) + kexception() << "unsupported protocol family";
                }

                auto pending = MakeHolder<TPendingRequest>();
                pending->RequestId = NewRequestId();
                pending->Handle = handle;
                pending->Message = message;
                // Stamped here, before the record is queued, so its time-out counts from now and
                // not from when the receive thread files it.
                pending->Stamp = TimeoutStamp();

                auto datagram = MakeHolder<TDatagram>(MakeHolder<NAddr::TOpaqueAddr>(NAddr::TAddrInfo(target)));
                TPacketOutput(*datagram)
                    .Type(EPacketType::Request)
                    .String(pending->RequestId)
                    .String(location.Service)
                    .String(message.Data);
                // Filed before the request leaves, so its response always finds it.
                worker->Schedule(std::move(pending));
                worker->SendPacket(std::move(datagram));
                return handle;
            }

            TStringBuf Scheme() const noexcept override { return "udp"; }
        };
    }  // namespace

    NKiv::IProtocol* UdpProtocol() {
        return Singleton<TProtocol>();
    }

    // Returns 0 when `server` was not made by this protocol, has no worker of `family`, or the
    // family is neither IPv4 nor IPv6. The port is converted from network byte order.
    ui16 ServerPort(const NKiv::IRequester& server, int family) {
        const auto* requester = dynamic_cast<const TRequester*>(&server);
        const TProto* worker = requester ? requester->Find(family) : nullptr;
        if (!worker) {
            return 0;
        }
        const sockaddr* addr = worker->LocalAddress().SockAddr();
        if (family == AF_INET) {
            return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
        }
        if (family == AF_INET6) {
            return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
        }
        return 0;
    }

    TProtos* ClientProtos() {
        return Singleton<TClientProtos>();
    }
}  // namespace NUdp

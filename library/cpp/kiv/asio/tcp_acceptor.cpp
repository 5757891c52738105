/*
 * Binds listening sockets and turns each accept into an operation on the service's loop. Bind
 * creates and configures the socket and hands it to TImpl only once the bind succeeds. AsyncAccept
 * queues a TOperationAccept. When the loop performs it, the operation accepts one connection,
 * records the peer's address, moves the new descriptor into the target socket's implementation and
 * calls the handler. It holds that implementation by intrusive pointer.
 */
#include "library/cpp/kiv/asio/tcp_acceptor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <memory>

#include "library/cpp/kiv/asio/tcp_socket_impl.h"

namespace NAsio {
    class TTcpAcceptor::TImpl: public TThrRefBase {
    public:
        explicit TImpl(TIOService::TImpl& service) noexcept : Service(service) {}

        TIOService::TImpl& Service;
        TSocketHandle Fd;
    };

    namespace {
        class TOperationAccept final: public TFdOperation {
        public:
            TOperationAccept(int fd, TIntrusivePtr<TTcpSocket::TImpl> target, TTcpSocket::THandler handler)
                : TFdOperation(fd, Read, NoDeadline, false), Target_(std::move(target)), Handler_(std::move(handler)) {}

            bool Perform(TErrorCode code) override {
                if (code != 0) {
                    return Complete(code);
                }
                auto peer = std::make_shared<NAddr::TOpaqueAddr>();
                socklen_t len = sizeof(sockaddr_storage);
                // Any failing accept ends the operation with errno; nothing is retried here.
                TSocketHandle accepted(accept(Fd, peer->MutableAddr(), &len));
                if (accepted.Closed()) {
                    return Complete(errno);
                }
                // The stored address length is set from the family, for example
                // sizeof(sockaddr_in) for AF_INET, so the endpoint's length matches its sockaddr
                // type.
                switch (peer->SockAddr()->sa_family) {
                    case AF_UNIX:
                        *peer->LenPtr() = sizeof(sockaddr_un);
                        break;
                    case AF_INET:
                        *peer->LenPtr() = sizeof(sockaddr_in);
                        break;
                    case AF_INET6:
                        *peer->LenPtr() = sizeof(sockaddr_in6);
                        break;
                    default:
                        throw TThrowLocation("util/network/address", 208) + kexception()
                            << "unsupported address family: " << int(peer->SockAddr()->sa_family);
                }
                TEndpoint endpoint(peer);
                // The descriptor moves only after the endpoint is built, so a throw for an unknown
                // family leaves the target socket untouched.
                Target_->Fd.Swap(accepted);
                Target_->Remote = endpoint;
                return Complete(0);
            }

        private:
            bool Complete(TErrorCode code) {
                Handler_(code, *this);
                // Returning true tells the loop the operation is finished; the write operations
                // return false to wait for the next readiness.
                return true;
            }

            TIntrusivePtr<TTcpSocket::TImpl> Target_;
            TTcpSocket::THandler Handler_;
        };
    }  // namespace

    TTcpAcceptor::TTcpAcceptor(TIOService& service)
        : Service_(service)
        , Impl_(new TImpl(service.GetImpl())) {
    }

    TTcpAcceptor::~TTcpAcceptor() = default;

    void TTcpAcceptor::Bind(const TEndpoint& endpoint, TErrorCode& error) {
        const sockaddr* addr = endpoint.Addr().SockAddr();
        TSocketHandle fd(socket(addr->sa_family, SOCK_STREAM, 0));
        if (fd.Closed()) {
            error = errno;
            return;
        }
        // Fails on IPv4 sockets, which is fine: only IPv6 ones need it.
        const int one = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        SetSocketLevelOption(fd, SO_REUSEADDR, 1, "reuse addr");
        MakeSocketNonBlocking(fd);
        // On a failed bind the new descriptor goes out of scope without being stored, so the
        // acceptor keeps the descriptor it had.
        if (bind(fd, addr, endpoint.Addr().SockLen()) < 0) {
            error = errno;
            return;
        }
        Impl_->Fd.Swap(fd);
    }

    void TTcpAcceptor::AsyncAccept(TTcpSocket& socket, TTcpSocket::THandler handler) {
        // The descriptor number is read when the accept is queued, and the target's implementation
        // is held by the operation from then on.
        Impl_->Service.PushOperation(MakeHolder<TOperationAccept>(Native(), &socket.GetImpl(), std::move(handler)));
    }

    int TTcpAcceptor::Native() const noexcept {
        return Impl_->Fd.Get();
    }
}  // namespace NAsio

/*
 * Implements TTcpSocket's asynchronous calls as operations pushed onto the socket's service. Each
 * call builds one operation that carries the descriptor, the handler and a deadline, and the
 * service later calls its Perform with a code. Perform returns true once it has called the handler
 * and false to keep waiting for readiness. Writes go through writev over a TIoVector cursor that
 * AdvanceIoVector moves past the bytes written. A connect starts in the caller and ends on
 * writability. Cancel and close are operations too, so they act on the descriptor's handler from
 * the service.
 */
#include "library/cpp/kiv/asio/tcp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "library/cpp/kiv/asio/tcp_socket_impl.h"

namespace NAsio {
    namespace {
        // This lets the writev call cast the parts array to iovec without copying it.
        static_assert(sizeof(TIoVectorPart) == sizeof(iovec) && offsetof(TIoVectorPart, Len) == offsetof(iovec, iov_len),
                      "parts are handed to writev as they are");

        // This caps one writev. For example, with 3000 parts the first call passes 1024; if they
        // all go out, AdvanceIoVector reports bytes left and the rest waits for the next
        // readiness.
        constexpr size_t MaxWriteParts = 1024;

        // A socket's remote address is an AF_INET address with every other field zeroed until a
        // connect or an accept replaces it.
        NAddr::TAddrRef AnyIPv4() {
            sockaddr_in any{};
            any.sin_family = AF_INET;
            return std::make_shared<NAddr::TIPv4Addr>(any);
        }

        // Waits until the socket is ready in one direction: writable ends a connect, readable ends a poll.
        class TOperationReady final: public TSocketOperation {
        public:
            TOperationReady(int fd, EDirection direction, TTcpSocket::THandler handler, ui64 deadline)
                : TSocketOperation(fd, direction, deadline, false, std::move(handler)) {}

            bool Perform(TErrorCode code) override { return Complete(code); }
        };

        // A connect that failed at once: its error reaches the handler from the loop.
        class TOperationConnectFailed final: public TSocketOperation {
        public:
            TOperationConnectFailed(int fd, TErrorCode error, TTcpSocket::THandler handler, ui64 deadline)
                : TSocketOperation(fd, Write, deadline, true, std::move(handler)), Error_(error) {}

            // It reports the stored connect error whatever code the service passes.
            bool Perform(TErrorCode) override { return Complete(Error_); }

        private:
            const TErrorCode Error_;
        };

        // Writes a cursor to its end, one writev per readiness.
        class TWriteOperationBase: public TFdOperation {
        public:
            TWriteOperationBase(int fd, TTcpSocket::TWriteHandler handler, ui64 deadline)
                : TFdOperation(fd, Write, deadline, true), Handler_(std::move(handler)) {}

            bool Perform(TErrorCode code) override {
                if (code != 0) {
                    return Complete(code);
                }
                TIoVector& vec = *Vector();
                ssize_t n;
                do {
                    n = writev(Fd, reinterpret_cast<const iovec*>(vec.Parts), int(std::min(vec.Count, MaxWriteParts)));
                } while (n < 0 && errno == EINTR);
                if (n < 0) {
                    const int error = errno;
                    // On EAGAIN the operation stays queued for the next readiness; any other error
                    // completes it.
                    return error == EAGAIN || error == 0 ? false : Complete(error);
                }
                Written_ += size_t(n);
                // For example, with parts of 10 and 20 bytes, writing 15 drops the first part and
                // leaves the second at 15 bytes from its sixth byte, so the operation keeps
                // waiting.
                if (!AdvanceIoVector(vec, size_t(n))) {
                    return false;
                }
                return Complete(0);
            }

        protected:
            virtual TIoVector* Vector() = 0;

        private:
            bool Complete(TErrorCode code) {
                // The handler gets the bytes written across all calls, also on an error, so
                // partial progress is reported.
                Handler_(code, Written_, *this);
                return true;
            }

            TTcpSocket::TWriteHandler Handler_;
            size_t Written_ = 0;
        };

        class TOperationWrite final: public TWriteOperationBase {
        public:
            TOperationWrite(int fd, THolder<TTcpSocket::IBuffers> buffers, TTcpSocket::TWriteHandler handler,
                            ui64 deadline)
                : TWriteOperationBase(fd, std::move(handler), deadline), Buffers_(std::move(buffers)) {}

        protected:
            TIoVector* Vector() override { return Buffers_->GetIOvec(); }

        private:
            THolder<TTcpSocket::IBuffers> Buffers_;
        };

        class TOperationWriteVector final: public TWriteOperationBase {
        public:
            TOperationWriteVector(int fd, TIoVector* vector, TTcpSocket::TWriteHandler handler, ui64 deadline)
                : TWriteOperationBase(fd, std::move(handler), deadline), Vector_(vector) {}

        protected:
            // The cursor is advanced in place, so the caller's vector must outlive the operation
            // and shows how far the write got.
            TIoVector* Vector() override { return Vector_; }

        private:
            TIoVector* const Vector_;
        };

        class TOperationCancel final: public TNoneOperation {
        public:
            TOperationCancel(TIntrusivePtr<TTcpSocket::TImpl> socket, bool close) noexcept
                : Socket_(std::move(socket)), Close_(close) {}

            // The aborting service completes the operations itself.
            bool Perform(TErrorCode code) override {
                const int fd = Socket_->Fd.Get();
                if (code == 0 && fd != -1) {
                    TIOService::TImpl& service = Socket_->Service;
                    // The slot's handler gets ECANCELED for both directions, which completes
                    // whatever operations wait on this descriptor.
                    TPollFdEventHandler*& slot = service.HandlerSlot(fd);
                    if (slot) {
                        slot->OnEvents(ECANCELED, PollRead | PollWrite);
                        service.SettleHandler(slot);
                    }
                    if (Close_ && slot) {
                        // A completion that asked to stay must not see the
                        // next socket of this number: it goes unperformed.
                        try {
                            service.SetInterest(*slot, 0);
                        } catch (const TSystemError&) {
                        }
                        // The handler is removed before the descriptor is closed below, so a new
                        // socket that reuses this number finds an empty slot.
                        delete slot;
                        slot = nullptr;
                    }
                }
                if (Close_) {
                    // The descriptor is closed even when the service passes a nonzero code, so a
                    // close queued while aborting still closes.
                    Socket_->Fd.Close();
                }
                return true;
            }

        private:
            TIntrusivePtr<TTcpSocket::TImpl> Socket_;
            const bool Close_;
        };
    }  // namespace

    // Returns true when no bytes are left. The leading loop also drops empty parts, so parts of 5
    // and 0 with 5 written leave Count at 0. Otherwise the first remaining part keeps at least one
    // byte.
    bool AdvanceIoVector(TIoVector& vec, size_t written) noexcept {
        while (vec.Count && written >= vec.Parts->Len) {
            written -= vec.Parts->Len;
            ++vec.Parts;
            --vec.Count;
        }
        if (vec.Count == 0) {
            return true;
        }
        vec.Parts->Buf = static_cast<const char*>(vec.Parts->Buf) + written;
        vec.Parts->Len -= written;
        for (size_t i = 0; i < vec.Count; ++i) {
            if (vec.Parts[i].Len) {
                return false;
            }
        }
        return true;
    }

    TTcpSocket::TImpl::TImpl(TIOService::TImpl& service)
        : Service(service)
        , Remote(AnyIPv4()) {
    }

    TTcpSocket::TTcpSocket(TIOService& service)
        : Service_(service)
        , Impl_(new TImpl(service.GetImpl())) {
    }

    TTcpSocket::~TTcpSocket() = default;

    void TTcpSocket::AsyncConnect(const TEndpoint& endpoint, THandler handler, ui64 deadline) {
        const sockaddr* addr = endpoint.Addr().SockAddr();
        TSocketHandle fd(socket(addr->sa_family, SOCK_STREAM, 0));
        // A requested abort refuses new connects just as a failed socket() does.
        if (fd.Closed() || Impl_->Service.AbortRequested()) {
            throw TSystemError() << "can't create socket";
        }
        MakeSocketNonBlocking(fd);
        int result;
        do {
            result = connect(fd, addr, endpoint.Addr().SockLen());
        } while (result < 0 && errno == EINTR);
        const int error = result < 0 ? errno : 0;
        Impl_->Remote = endpoint;
        // Remote and the descriptor are set before any operation is queued; the socket's previous
        // descriptor goes to `fd` and leaves scope with it.
        Impl_->Fd.Swap(fd);
        TIOService::TImpl& service = Impl_->Service;
        // A connect that is done, in progress or would block is finished by writability. An
        // immediate failure is queued with its error. Either way the handler runs from the
        // service, never inside AsyncConnect.
        if (error == 0 || error == EAGAIN || error == EINPROGRESS) {
            service.PushOperation(
                MakeHolder<TOperationReady>(Native(), TFdOperation::Write, std::move(handler), deadline));
        } else {
            service.PushOperation(MakeHolder<TOperationConnectFailed>(Native(), error, std::move(handler), deadline));
        }
    }

    void TTcpSocket::AsyncWrite(THolder<IBuffers> buffers, TWriteHandler handler, ui64 deadline) {
        Impl_->Service.PushOperation(
            MakeHolder<TOperationWrite>(Native(), std::move(buffers), std::move(handler), deadline));
    }

    void TTcpSocket::AsyncWriteVector(TIoVector* vector, TWriteHandler handler, ui64 deadline) {
        Impl_->Service.PushOperation(MakeHolder<TOperationWriteVector>(Native(), vector, std::move(handler), deadline));
    }

    void TTcpSocket::AsyncPollRead(THandler handler, ui64 deadline) {
        Impl_->Service.PushOperation(
            MakeHolder<TOperationReady>(Native(), TFdOperation::Read, std::move(handler), deadline));
    }

    // During an abort no cancel is queued, since the aborting service completes the operations
    // itself. AsyncClose has no such check, so a close is still queued.
    void TTcpSocket::AsyncCancel() {
        if (Impl_->Service.AbortRequested()) {
            return;
        }
        Impl_->Service.PushOperation(MakeHolder<TOperationCancel>(Impl_, false));
    }

    void TTcpSocket::AsyncClose() {
        Impl_->Service.PushOperation(MakeHolder<TOperationCancel>(Impl_, true));
    }

    // A synchronous recv that retries on EINTR. On failure it sets `error` and returns 0. On
    // success it leaves `error` as it was, so a return of 0 with `error` untouched means the peer
    // shut down or `size` was 0.
    size_t TTcpSocket::ReadSome(void* buffer, size_t size, TErrorCode& error) {
        ssize_t n;
        do {
            n = recv(Native(), buffer, size, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            error = errno;
            return 0;
        }
        return size_t(n);
    }

    int TTcpSocket::Native() const noexcept {
        return Impl_->Fd.Get();
    }

    TEndpoint TTcpSocket::RemoteEndpoint() const {
        return Impl_->Remote;
    }
}  // namespace NAsio

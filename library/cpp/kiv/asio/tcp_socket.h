#pragma once

// TTcpSocket: a non-blocking TCP connection driven by an I/O service. Every
// Async call only schedules; the attempt and the completion happen on the
// loop thread. The owner keeps the socket alive until its operations have
// completed (cancel it and wait for the ECANCELED completions).
//
//   NAsio::TTcpSocket socket(executor.GetIOService());
//   socket.AsyncConnect(endpoint, [&](NAsio::TErrorCode code, NAsio::IHandlingContext&) { ... },
//                       PollerNow() + 300000);
//   socket.AsyncPollRead([&](NAsio::TErrorCode code, NAsio::IHandlingContext& ctx) {
//       char buf[4096];
//       NAsio::TErrorCode error = 0;
//       size_t n = socket.ReadSome(buf, sizeof(buf), error);
//       ctx.ContinueUseHandler(NAsio::NoDeadline);   // wait for the next readiness
//   }, NAsio::NoDeadline);

#include <functional>

#include "library/cpp/coroutine/engine/network.h"
#include "library/cpp/kiv/asio/io_service.h"
#include "util/generic/ptr.h"
#include "util/generic/refcount.h"
#include "util/network/endpoint.h"

namespace NAsio {
    // Moves the cursor past `written` bytes: whole parts are dropped, a part
    // written in part is shortened. True when nothing is left to write.
    bool AdvanceIoVector(TIoVector& vector, size_t written) noexcept;

    class TTcpSocket {
    public:
        class TImpl;

        // The buffers of one AsyncWrite, owned by the write operation.
        class IBuffers {
        public:
            virtual ~IBuffers() = default;
            // The write cursor, which the writer advances in place.
            virtual TIoVector* GetIOvec() = 0;
        };

        using THandler = std::function<void(TErrorCode, IHandlingContext&)>;
        using TWriteHandler = std::function<void(TErrorCode, size_t written, IHandlingContext&)>;

        explicit TTcpSocket(TIOService& service);
        TTcpSocket(const TTcpSocket&) = delete;
        TTcpSocket& operator=(const TTcpSocket&) = delete;
        // Closes the descriptor once no pending cancel refers to it.
        ~TTcpSocket();

        // Makes a new non-blocking socket and connects it to `endpoint`; the
        // handler gets 0, the connect error, ETIMEDOUT or ECANCELED. Throws
        // TSystemError "can't create socket" (also once the service aborts).
        void AsyncConnect(const TEndpoint& endpoint, THandler handler, ui64 deadline);
        // Writes every byte of `buffers`, then calls the handler with 0 and the
        // total; an error or deadline calls it with the code and what was written.
        void AsyncWrite(THolder<IBuffers> buffers, TWriteHandler handler, ui64 deadline);
        // The same over the caller's cursor, which must live until the handler runs.
        void AsyncWriteVector(TIoVector* vector, TWriteHandler handler, ui64 deadline);
        // Calls the handler when the socket is readable (or with an error).
        void AsyncPollRead(THandler handler, ui64 deadline);
        // Completes every pending operation of the socket with ECANCELED; does
        // nothing once the service aborts (the abort completes them).
        void AsyncCancel();
        // As AsyncCancel, then closes the descriptor on the loop: the socket
        // is let go while its owner lives on. Operations scheduled after
        // this call would name a descriptor number that may be another
        // socket's by then: the owner schedules none.
        void AsyncClose();

        // recv on the calling thread: the byte count, or 0 with errno in
        // `error`; 0 with `error` untouched means the peer closed.
        size_t ReadSome(void* buffer, size_t size, TErrorCode& error);

        int Native() const noexcept;
        // The connected peer: what AsyncConnect was given, or what accept reported.
        TEndpoint RemoteEndpoint() const;

        TImpl& GetImpl() noexcept { return *Impl_; }

    private:
        // Not read yet: the socket keeps its service beside its implementation.
        [[maybe_unused]] TIOService& Service_;
        TIntrusivePtr<TImpl> Impl_;
    };
}  // namespace NAsio

#pragma once

// TLS over coroutine sockets: TContBIO carries an SSL object's bytes through
// a non-blocking socket from whichever coroutine owns the stream, and
// TSslIOStream is the byte stream over one SSL object on which HTTP messages
// are read and written.
//
//   TContBIO* io = new TContBIO(fd, handle.Get());
//   TSslClientIOStream stream(io, ctx, location);   // owns io
//   stream.Attach(cont);
//   stream.Handshake();
//   stream.Write(request.data(), request.size());

#include <openssl/ssl.h>

#include <optional>

#include "library/cpp/kiv/handle.h"
#include "library/cpp/kiv/http/write_stall.h"
#include "library/cpp/openssl/method/io.h"
#include "util/generic/refcount.h"
#include "util/stream/input.h"
#include "util/stream/output.h"

class TCont;

namespace NKiv::NHttps {
    // The BIO of one connection. Reads wait in growing slices so that a
    // cancelled request is noticed between them; a deadline, when set, ends
    // any read or write that has not finished by then. A read that the
    // poller tells of a failed socket returns the bytes that came before the
    // failure first.
    class TContBIO: public NOpenSSL::TAbstractIO {
    public:
        // `handle` (not owned, may be null) is the request whose cancel ends reads.
        TContBIO(int fd, const TSimpleHandle* handle) noexcept : Fd_(fd), Handle_(handle) {}

        int Write(const char* data, ui64 len, ui64* written) override;
        int Read(char* data, ui64 len, ui64* readBytes) override;
        int Puts(const char*) override { return -1; }
        int Gets(char*, int) override { return -1; }
        void Flush() override {}

        // Waits until the kernel holds no unsent or unacknowledged byte of the
        // socket, or the peer has begun to answer, or the socket has failed
        // (the read that follows takes the bytes that came before the
        // failure, then the failure). Throws TSslException "No cont
        // available" without a coroutine, TSystemError "ioctl() failed", or
        // "request failed" when the wait is cancelled.
        void WaitSendComplete();

        void SetCont(TCont* cont) noexcept { Cont_ = cont; }
        TCont* Cont() const noexcept { return Cont_; }
        int Fd() const noexcept { return Fd_; }
        // Absolute microseconds after which reads and writes fail with
        // ETIMEDOUT; NoDeadline (the default) for none.
        void SetDeadline(ui64 deadline) noexcept { Deadline_ = deadline; }
        // While on, a write fails with ETIMEDOUT by the servers' stall rule
        // (NHttp::TWriteProgress): once the peer has taken no byte for a
        // stall time, however long the whole write takes.
        void WatchStall(bool on) noexcept;
        bool Canceled() const noexcept { return Handle_ && Handle_->Canceled(); }
        // The socket error of the last failed read or write (0 for none),
        // cleared when taken. OpenSSL sees only a failed BIO call.
        int TakeStatus() noexcept {
            const int status = Status_;
            Status_ = 0;
            return status;
        }
        // The current read slice, for tests.
        ui64 Slice() const noexcept { return Timeout_; }

    private:
        ui64 Timeout_ = 10000;
        int Fd_;
        const TSimpleHandle* Handle_;
        TCont* Cont_ = nullptr;
        ui64 Deadline_ = NoDeadline;
        int Status_ = 0;
        std::optional<NHttp::TWriteProgress> Progress_;
        ui64 Sent_ = 0;
    };

    // One SSL_CTX, freed with the holder.
    class TSslCtx: public TThrRefBase {
    public:
        TSslCtx() = default;
        TSslCtx(const TSslCtx&) = delete;
        TSslCtx& operator=(const TSslCtx&) = delete;
        ~TSslCtx() override;

        SSL_CTX* Get() const noexcept { return Ctx_; }

    protected:
        // TLS 1.2 and later whatever OpenSSL's configuration allows, and for
        // TLS 1.2 only ephemeral elliptic-curve key exchange with AEAD
        // ciphers. Throws TSslException naming the refused call and `side`
        // ("client", "server") at `line`.
        void SetTlsFloor(TStringBuf side, int line);

        SSL_CTX* Ctx_ = nullptr;
    };

    // A byte stream over one SSL object and its adaptor. Used by one coroutine
    // at a time, attached before every use.
    class TSslIOStream: public IInputStream, public IOutputStream {
    public:
        // Takes ownership of `connection`; `context` must outlive the stream.
        TSslIOStream(TContBIO* connection, TSslCtx* context) noexcept : Connection_(connection), Context_(context) {}
        TSslIOStream(const TSslIOStream&) = delete;
        TSslIOStream& operator=(const TSslIOStream&) = delete;
        // Frees the SSL object, then the adaptor; the socket stays open.
        ~TSslIOStream() override;

        // Makes `cont` the owner; null detaches. Throws TSslException "no
        // connection provided" without an adaptor.
        void Attach(TCont* cont);
        // The socket. Throws as Attach.
        int Socket() const;
        TContBIO* Connection() const noexcept { return Connection_; }

        // Establishes TLS when it is not yet (client and server differ).
        virtual void Handshake() = 0;

        SSL* Ssl() const noexcept { return Ssl_; }
        // Gives the SSL object away; the stream has none afterwards.
        SSL* ReleaseSsl() noexcept {
            SSL* ssl = Ssl_;
            Ssl_ = nullptr;
            return ssl;
        }
        // Takes over `ssl` (freeing one held before) and makes the adaptor its BIO.
        void AdoptSsl(SSL* ssl) noexcept;

    protected:
        // 0 once the peer has closed TLS in order. Throws TSystemError
        // ECANCELED " http request canceled" for a cancelled request,
        // TSystemError for a socket failure or time-out, TSslException else.
        size_t DoRead(void* buf, size_t len) override;
        // Writes every byte or throws as DoRead (a cancel does not stop it).
        void DoWrite(const void* buf, size_t len) override;

        // Replaces the SSL object with a new one on the context, the adaptor
        // being its BIO.
        SSL* NewSsl();
        // A failure of an SSL call that returned r: the socket's own error
        // when the adaptor saw one, else TSslException(what, ssl, r) at `line`.
        [[noreturn]] void ThrowFailure(TStringBuf what, int r, int line);

        TContBIO* Connection_;
        TSslCtx* Context_;
        SSL* Ssl_ = nullptr;
    };

    // Makes a plain socket BIO over `fd` (left open) the BIO of `ssl`, for use
    // without a coroutine; false, with the BIO unchanged, when none can be made.
    bool UseSocketBio(SSL* ssl, int fd) noexcept;

    // Sends close_notify over a plain non-blocking socket BIO (a stream that
    // may no longer have its coroutine), without waiting for the answer.
    void ShutdownOverSocket(SSL* ssl, int fd) noexcept;
}  // namespace NKiv::NHttps

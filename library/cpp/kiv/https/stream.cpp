/*
 * Carries an SSL object's bytes through a non-blocking socket from a coroutine, and presents that
 * SSL object as a byte stream. OpenSSL calls TContBIO::Read and Write. When they fail, they keep
 * the socket error in Status_, so that ThrowFailure and DoWrite can throw that error instead of an
 * OpenSSL one. A TSslIOStream must be attached to its coroutine before use, and NewSsl or AdoptSsl
 * makes the adaptor the SSL object's BIO. UseSocketBio and ShutdownOverSocket swap in a plain
 * socket BIO so that close_notify can be sent without a coroutine.
 */
#include "library/cpp/kiv/https/stream.h"

#include <openssl/err.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "library/cpp/coroutine/engine/network.h"
#include "library/cpp/kiv/https/exception.h"
#include "library/cpp/kiv/message.h"
#include "util/network/init.h"
#include "util/network/pollerimpl.h"

namespace NKiv::NHttps {
    namespace {
        // Upper bound, in microseconds, on one read slice and on one poll of WaitSendComplete.
        constexpr ui64 MaxSlice = 1000000;
    }  // namespace

    int TContBIO::Read(char* data, ui64 len, ui64* readBytes) {
        *readBytes = 0;
        if (!Cont_) {
            return -1;
        }
        TIoVectorPart part{data, len};
        TIoStatus status;
        if (Handle_) {
            if (Handle_->Canceled()) {
                return -42;
            }
            for (;;) {
                // Each wait ends at the earlier of one slice from now and the overall deadline, so
                // a cancel is noticed at least once per slice.
                const ui64 slice = std::min(DeadlineAfter(Timeout_), Deadline_);
                status = ContReadVectorD(Cont_, Fd_, TIoVector{&part, 1}, slice);
                // A time-out before the real deadline only ends a slice. The loop stops on data,
                // on any other status, or once the deadline has passed.
                if (status.Status != ETIMEDOUT || (Deadline_ != NoDeadline && NowMicroSeconds() >= Deadline_)) {
                    break;
                }
                // Grows by half and is kept in Timeout_ across reads: 10000, 15000, 22500, up to
                // 1000000.
                Timeout_ = std::min(Timeout_ + Timeout_ / 2, MaxSlice);
                if (Handle_->Canceled()) {
                    return -42;
                }
            }
        } else {
            // With no handle there is no cancel to check, so one wait runs to the deadline and is
            // repeated only on EAGAIN.
            do {
                status = ContReadVectorD(Cont_, Fd_, TIoVector{&part, 1}, Deadline_);
            } while (status.Status == EAGAIN);
        }
        if (status.Status != 0 && status.Status != ETIMEDOUT && status.Status != ECANCELED) {
            // The poller told a failure of the socket (a reset, say), perhaps
            // together with bytes that came before it: those come first.
            const ssize_t n = ::recv(Fd_, data, len, MSG_DONTWAIT);
            // Zero bytes here means the peer closed in order. The read succeeds with 0 and no
            // status is kept.
            if (n >= 0) {
                *readBytes = static_cast<ui64>(n);
                return 1;
            }
            // A would-block or interrupted recv leaves the poller's status in place.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                status.Status = errno;
            }
        }
        // OpenSSL sees only -1, and the cause waits in Status_ until TakeStatus.
        if (status.Status != 0) {
            Status_ = status.Status;
            return -1;
        }
        *readBytes = status.Processed;
        return 1;
    }

    int TContBIO::Write(const char* data, ui64 len, ui64* written) {
        *written = 0;
        if (!Cont_) {
            return -1;
        }
        ui64 done = 0;
        while (done < len) {
            // Sends at once and waits only when the kernel buffer is full. MSG_NOSIGNAL turns a
            // closed peer into EPIPE instead of SIGPIPE.
            const ssize_t n = ::send(Fd_, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<ui64>(n);
                Sent_ += static_cast<ui64>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                int status;
                do {
                    // With stall watching, each wait ends at the next stall check; without it, one
                    // wait runs to the deadline.
                    const ui64 wait = Progress_ ? NHttp::TWriteProgress::NextWait(Deadline_) : Deadline_;
                    TFdEvent event(Cont_, Fd_, PollWrite, wait);
                    status = Cont_->Executor()->WaitIoEvent(&event);
                    // A stall time passed: the write waits on while the
                    // peer takes bytes, however slowly.
                } while (status == ETIMEDOUT && Progress_ && Progress_->GoesOn(Sent_, Deadline_));
                if (status) {
                    Status_ = status;
                    return -1;
                }
                continue;
            }
            // A send that returns 0 without an error is reported as EIO.
            Status_ = n < 0 ? errno : EIO;
            return -1;
        }
        *written = done;
        return 1;
    }

    void TContBIO::WatchStall(bool on) noexcept {
        // Sent_ counts only bytes since the latest switch, which is what GoesOn compares.
        Sent_ = 0;
        Progress_.reset();
        if (on) {
            Progress_.emplace(Fd_);
        }
    }

    void TContBIO::WaitSendComplete() {
        if (!Cont_) {
            throw TThrowLocation{HttpsLocation, 875} + TSslException() << "No cont available";
        }
        // Poll slice that doubles up to MaxSlice: 10000, 20000, 40000 and so on.
        ui64 wait = 10000;
        for (;;) {
            int queued = INT_MAX;
            if (ioctl(Fd_, TIOCOUTQ, &queued) < 0) {
                throw TThrowLocation{HttpsLocation, 872} + TSystemError() << "ioctl() failed";
            }
            if (queued == 0) {
                return;
            }
            const int status = ContPollD(Cont_, Fd_, wait);
            wait = std::min(wait * 2, MaxSlice);
            if (status == 0 || (status != ETIMEDOUT && status != ECANCELED)) {
                // Readable, or the socket failed: the read that follows takes
                // what came before a failure first, then the failure.
                return;
            }
            // Statuses 0 and all others already returned, so only ECANCELED gets here.
            if (status != ETIMEDOUT) {
                throw TThrowLocation{HttpsLocation, 865} + TSystemError(status) << "request failed";
            }
            // The request's cancel is checked after every slice that timed out.
            if (Canceled()) {
                throw TThrowLocation{HttpsLocation, 865} + TSystemError(ECANCELED) << " http request canceled";
            }
        }
    }

    TSslCtx::~TSslCtx() {
        SSL_CTX_free(Ctx_);
    }

    void TSslCtx::SetTlsFloor(TStringBuf side, int line) {
        // TLS 1.0 and 1.1 are deprecated (RFC 8996) and RSA key transport has
        // no forward secrecy (RFC 9325); a system configuration that lowers
        // its security level must not bring them back. TLS 1.3 suites are
        // all forward-secret AEAD.
        const auto fail = [&](TStringBuf call) {
            TString what(call);
            what.append("(").append(side).append(")");
            throw TThrowLocation{HttpsLocation, line} + TSslException(what);
        };
        // fail throws, so the cipher list is set only after the floor has been accepted.
        if (SSL_CTX_set_min_proto_version(Ctx_, TLS1_2_VERSION) != 1) {
            fail("SSL_CTX_set_min_proto_version");
        }
        if (SSL_CTX_set_cipher_list(Ctx_, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL") != 1) {
            fail("SSL_CTX_set_cipher_list");
        }
    }

    TSslIOStream::~TSslIOStream() {
        SSL_free(Ssl_);
        delete Connection_;
    }

    void TSslIOStream::Attach(TCont* cont) {
        if (!Connection_) {
            throw TThrowLocation{HttpsLocation, 1013} + TSslException() << "no connection provided";
        }
        Connection_->SetCont(cont);
    }

    int TSslIOStream::Socket() const {
        if (!Connection_) {
            throw TThrowLocation{HttpsLocation, 1034} + TSslException() << "no connection provided";
        }
        return Connection_->Fd();
    }

    void TSslIOStream::AdoptSsl(SSL* ssl) noexcept {
        // Adopting the object already held does not free it; it only attaches the adaptor again.
        if (Ssl_ != ssl) {
            SSL_free(Ssl_);
        }
        Ssl_ = ssl;
        // SSL_set_bio with one BIO for both directions takes a single reference, and the up-ref
        // keeps the adaptor's own reference alive.
        BIO_up_ref(Connection_->Bio());
        SSL_set_bio(ssl, Connection_->Bio(), Connection_->Bio());
    }

    SSL* TSslIOStream::NewSsl() {
        SSL* ssl = SSL_new(Context_->Get());
        if (!ssl) {
            throw TThrowLocation{HttpsLocation, 1150} + TSslException("SSL_new");
        }
        AdoptSsl(ssl);
        return ssl;
    }

    void TSslIOStream::ThrowFailure(TStringBuf what, int r, int line) {
        if (Connection_->Canceled()) {
            // Drops OpenSSL's queued errors so they do not surface in a later call's report.
            ERR_clear_error();
            throw TThrowLocation{HttpsLocation, 1060} + TSystemError(ECANCELED) << " http request canceled";
        }
        // TakeStatus clears the status, so a later failure cannot report this socket error again.
        if (const int status = Connection_->TakeStatus()) {
            ERR_clear_error();
            throw TThrowLocation{HttpsLocation, line} + TSystemError(status) << what << " failed";
        }
        throw TThrowLocation{HttpsLocation, line} + TSslException(what, Ssl_, r);
    }

    size_t TSslIOStream::DoRead(void* buf, size_t len) {
        if (!Connection_) {
            throw TThrowLocation{HttpsLocation, 1054} + TSslException() << "DoRead() no connection provided";
        }
        // SSL_read takes an int length, so a larger request is cut to INT_MAX and the caller gets
        // a short read.
        const int r = SSL_read(Ssl_, buf, static_cast<int>(std::min<size_t>(len, INT_MAX)));
        if (r > 0) {
            return static_cast<size_t>(r);
        }
        // Zero counts as end of stream only after a received close_notify. A close without one
        // goes to ThrowFailure.
        if (r == 0 && ((SSL_get_shutdown(Ssl_) & SSL_RECEIVED_SHUTDOWN) ||
                       SSL_get_error(Ssl_, 0) == SSL_ERROR_ZERO_RETURN)) {
            return 0;
        }
        // Separate lines for an error (r < 0) and an unclean close (r == 0).
        ThrowFailure("SSL_read", r, r < 0 ? 1062 : 1069);
    }

    void TSslIOStream::DoWrite(const void* buf, size_t len) {
        if (!Connection_) {
            throw TThrowLocation{HttpsLocation, 1043} + TSslException() << "DoWrite() no connection provided";
        }
        const char* data = static_cast<const char*>(buf);
        while (len > 0) {
            // SSL_write takes an int, so a longer buffer is written in chunks of at most INT_MAX.
            const int part = static_cast<int>(std::min<size_t>(len, INT_MAX));
            const int r = SSL_write(Ssl_, data, part);
            if (r <= 0) {
                // A cancel does not stop a write: only a socket failure does.
                if (const int status = Connection_->TakeStatus()) {
                    ERR_clear_error();
                    throw TThrowLocation{HttpsLocation, 1048} + TSystemError(status) << "SSL_write failed";
                }
                throw TThrowLocation{HttpsLocation, 1048} + TSslException("SSL_write", Ssl_, r);
            }
            data += r;
            len -= static_cast<size_t>(r);
        }
    }

    bool UseSocketBio(SSL* ssl, int fd) noexcept {
        BIO* bio = BIO_new(BIO_s_socket());
        if (!bio) {
            return false;
        }
        // BIO_NOCLOSE leaves fd open when the BIO is freed, and SSL_set_bio releases the BIO held
        // before.
        BIO_set_fd(bio, fd, BIO_NOCLOSE);
        SSL_set_bio(ssl, bio, bio);
        return true;
    }

    void ShutdownOverSocket(SSL* ssl, int fd) noexcept {
        if (!UseSocketBio(ssl, fd)) {
            ERR_clear_error();
            return;
        }
        // One call sends close_notify and does not wait for the peer's. Its result and any queued
        // errors are dropped.
        SSL_shutdown(ssl);
        ERR_clear_error();
    }
}  // namespace NKiv::NHttps

/*
 * Opens one acceptor for each address the port resolves to and keeps one accept pending on each.
 * Listen binds and listens on each address in order, stores the acceptor and arms its first
 * accept. Each completion reaches OnAccept, which does one of four things: it hands the socket to
 * Accepted_ and re-arms, re-arms at once after a reported error, re-arms later from a timer on
 * Loop_, or stops. Each new socket is made on whatever service Pick_ returns when its accept is
 * armed.
 */
#include "library/cpp/kiv/asio/listener.h"

#include <sys/socket.h>

#include <cerrno>

#include "library/cpp/kiv/asio/deadline_timer.h"
#include "util/generic/exception.h"
#include "util/network/address.h"
#include "util/network/pollerimpl.h"
#include "util/stream/debug.h"
#include "util/system/error.h"

namespace NAsio {
    namespace {
        // How long accepting rests when the process is out of descriptors or memory.
        constexpr ui64 AcceptPause = 30000000;

        // It swallows every exception, so the catch blocks of OnAccept can call it without a
        // second exception escaping them.
        void ReportAccept(const TString& text) noexcept {
            try {
                *DebugOutputStream() << "acc: " << text << "\n";
                DebugOutputStream()->Flush();
            } catch (...) {
            }
        }

    }  // namespace

    TTcpListener::TTcpListener(TIOService& loop, TPickService pick, TAccepted accepted)
        : Loop_(loop), Pick_(std::move(pick)), Accepted_(std::move(accepted)) {
    }

    TTcpListener::~TTcpListener() {
        while (!Acceptors_.empty()) {
            Acceptors_.pop_back();
        }
    }

    void TTcpListener::Listen(ui16 port, int backlog, bool skipMissingFamilies) {
        const TNetworkAddress addresses(port);
        TErrorCode skipped = 0;
        TString skippedAddress;
        const size_t before = Acceptors_.size();
        for (const addrinfo* ai = addresses.Info(); ai; ai = ai->ai_next) {
            auto acceptor = MakeHolder<TTcpAcceptor>(Loop_);
            TErrorCode error = 0;
            const NAddr::TAddrInfo view(ai);
            acceptor->Bind(TEndpoint(std::make_shared<NAddr::TOpaqueAddr>(view)), error);
            if (skipMissingFamilies && (error == EAFNOSUPPORT || error == EADDRNOTAVAIL)) {
                // This host lacks the family: the others may serve.
                skipped = error;
                skippedAddress = NAddr::FormatAddress(view);
                continue;
            }
            if (error) {
                throw TSystemError(error) << "can't bind " << NAddr::FormatAddress(view);
            }
            // The acceptor is not stored yet, so a failing listen destroys it. Acceptors this call
            // already opened stay stored, with their accepts running.
            if (listen(acceptor->Native(), backlog) < 0) {
                throw TSystemError() << "can't listen on " << NAddr::FormatAddress(view);
            }
            Acceptors_.push_back(std::move(acceptor));
            // It is stored first because the accept's handler keeps a reference to it, and it
            // never moves since the vector holds it through a pointer.
            StartAccept(*Acceptors_.back());
        }
        // It throws only when nothing from this call bound and some address was skipped, using the
        // last skipped error. For example, IPv6 failing with EAFNOSUPPORT while IPv4 binds gives
        // no throw.
        if (Acceptors_.size() == before && skipped) {
            throw TSystemError(skipped) << "can't bind " << skippedAddress;
        }
    }

    void TTcpListener::StartAccept(TTcpAcceptor& acceptor) {
        TIOService& service = Pick_();
        auto socket = std::make_shared<TTcpSocket>(service);
        // The handler holds the socket's shared pointer, so the socket outlives the handler's call
        // as AsyncAccept needs. `this` and `acceptor` are captured raw, so the listener must
        // outlive the pending accepts.
        acceptor.AsyncAccept(*socket, [this, &acceptor, &service, socket](TErrorCode code, IHandlingContext&) {
            OnAccept(acceptor, service, socket, code);
        });
    }

    void TTcpListener::OnAccept(TTcpAcceptor& acceptor, TIOService& service, const std::shared_ptr<TTcpSocket>& socket,
                                TErrorCode code) {
        try {
            switch (code) {
                case 0:
                    break;
                case ECANCELED:
                    return;
                case ENOMEM:
                case ENFILE:
                case EMFILE:
                case ENOBUFS: {
                    // Accepting again at once would only fail again.
                    auto timer = std::make_shared<TDeadlineTimer>(Loop_);
                    // The handler holds the timer's own pointer, keeping it alive while the wait
                    // is pending. A nonzero code, such as a cancellation, leaves this acceptor
                    // with no accept pending.
                    timer->AsyncWaitExpireAt(PollerNow() + AcceptPause, [this, &acceptor, timer](TErrorCode c, IHandlingContext&) {
                        if (c == 0) {
                            StartAccept(acceptor);
                        }
                    });
                    return;
                }
                default:
                    ReportAccept(SystemErrorText(code));
                    StartAccept(acceptor);
                    return;
            }
            // This is caught separately, so a throwing Accepted_ is reported and the next accept
            // is still armed.
            try {
                Accepted_(socket, service);
            } catch (...) {
                ReportAccept(CurrentExceptionText());
            }
            StartAccept(acceptor);
        } catch (...) {
            ReportAccept(CurrentExceptionText());
        }
    }
}  // namespace NAsio

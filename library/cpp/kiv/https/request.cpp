/*
 * Runs one outgoing HTTPS request as a coroutine job. The address is resolved first, then Run
 * makes one attempt and, if that attempt gives up early, a second one on a fresh connection. An
 * attempt takes a connection from the process-wide TConnCache, keyed by the resolved address and
 * the client identity in the user information. It then resumes a cached TLS session or does a
 * handshake, writes the built request, and reads past interim answers to the final one, reporting
 * through the handle. A connection whose answer ended cleanly gives its TLS session back to the
 * cache.
 */
#include "library/cpp/kiv/https/request.h"

#include <cerrno>

#include "library/cpp/coroutine/engine/impl.h"
#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/io/limits.h"
#include "library/cpp/http/io/stream.h"
#include "library/cpp/kiv/https/client.h"
#include "library/cpp/kiv/https/conn_cache.h"
#include "library/cpp/kiv/https/content.h"
#include "library/cpp/kiv/https/names.h"
#include "library/cpp/kiv/https/options.h"
#include "util/generic/exception.h"

namespace NKiv::NHttps {
    namespace {
        using NHttp::IsIdempotentMethod;
        using NHttp::RequestMethod;

        THolder<TResponseError> MakeError(i32 type, i32 code, TString text) {
            auto error = MakeHolder<TResponseError>();
            error->Type = type;
            error->Code = code;
            error->Text = std::move(text);
            return error;
        }

        THolder<TResponseError> Canceled() {
            // Every cancellation is reported as this same error.
            return MakeError(TResponseError::Cancelled, 0, "canceled");
        }

        // The identity a connection is authenticated with: the user
        // information's certificate and key.
        TString ClientIdentity(TStringBuf userInfo) {
            // SplitKeyValueList refuses zero bytes, so the zero between cert and key cannot occur
            // inside either one. This keeps ("a", "") and ("", "a") apart as "a\0" and "\0a". With
            // neither set, the identity is empty, the same as no user information.
            TString cert;
            TString key;
            SplitKeyValueList(userInfo, cert, key);
            return cert.empty() && key.empty() ? TString() : cert + TStringBuf("\0", 1) + key;
        }
    }  // namespace

    THolder<TResponseError> StatusError(ui32 code, const TString& firstLine) {
        // Worked: 302 is an error with the flag off (over 299) and a success with it on (up to
        // 399). A code below 200, including 0, is always an error.
        const ui32 last = HttpsOptions.RedirectionNotError.load() ? 399 : 299;
        if (code < 200 || code > last) {
            return MakeError(TResponseError::ProtocolSpecific, static_cast<i32>(code),
                             "request failed(" + firstLine + ")");
        }
        return nullptr;
    }

    THttpsRequest::THttpsRequest(TIntrusivePtr<THttpsHandle> handle, const TMessage& message,
                                 NHttp::TRequestBuilder builder)
        : Handle_(std::move(handle)), Msg_(message), Builder_(builder) {}

    void THttpsRequest::Resolve() {
        // Parsing or resolving may throw; this runs on the scheduling thread before the job is
        // queued.
        Loc_ = TParsedLocation(Msg_.Addr);
        const ui16 port = Loc_.GetPort();
        Addr_ = ResolveCachedViaResolverThread(Loc_.Host, port);
    }

    void THttpsRequest::Run(TCont* cont) {
        // The job owns itself from here and is deleted when Run returns, on any path.
        THolder<THttpsRequest> self(this);
        if (cont->Cancelled()) {
            Handle_->NotifyError(Canceled());
            return;
        }
        // A false result means the first attempt gave up on a cached connection without reporting,
        // so the second attempt asks for a fresh one.
        if (!Attempt(cont, false)) {
            Attempt(cont, true);
        }
    }

    bool THttpsRequest::Attempt(TCont* cont, bool fresh) {
        THolder<TResponseError> error;
        THolder<TConnCache::TConnection> connection;
        TSslCtxClient* context = nullptr;
        try {
            TConnCache* cache = TConnCache::Instance();
            // The address passed on leaves out the user information, so error texts name no
            // certificate file. The identity is part of the key, so connections made with
            // different certificates are never shared.
            connection = cache->Connect(cont, AddressWithoutUserInfo(Msg_.Addr), Addr_,
                                        TConnCache::CacheKey(Addr_, ClientIdentity(Loc_.UserInfo)), &error, fresh);
            if (connection) {
                context = TSslCtxClient::Instance();
            }
        } catch (...) {
            // A failure to connect or to make the context still answers the request.
            error = cont->Cancelled() ? Canceled() : MakeError(TResponseError::Failed, 0, CurrentExceptionText());
            connection.reset();
        }
        if (!connection) {
            // Connect may return no connection and no error; the request is still answered.
            Handle_->NotifyError(error ? std::move(error) : MakeError(TResponseError::Failed, 0, "no connection"));
            return true;
        }
        // The BIO reads and writes the socket through the coroutine and is given the handle.
        TSslClientIOStream stream(new TContBIO(connection->Socket, Handle_.Get()), context, Loc_);
        stream.Attach(cont);
        // Counts the answer bytes read, which tells later whether anything came back.
        TCountingInput raw(&stream);
        TString body;
        TString firstLine;
        THttpHeaderList headers;
        bool keep = false;
        try {
            if (connection->Ssl) {
                // A cached connection brings its established session. The session moves to the
                // stream and the connection's pointer is cleared, so it is not held in two places.
                stream.AdoptSsl(connection->Ssl);
                connection->Ssl = nullptr;
            } else {
                stream.Handshake();
            }
            keep = Exchange(stream, raw, body, firstLine, headers, error);
        } catch (const TSystemError& e) {
            // A cancelled coroutine or handle, or ECANCELED from the system, is reported as
            // cancellation rather than as a failure.
            error = e.Status() == ECANCELED || cont->Cancelled() || Handle_->Canceled()
                        ? Canceled()
                        : MakeError(TResponseError::Failed, 0, CurrentExceptionText());
        } catch (const THttpBodyTooLargeException&) {
            // Over the caller's own bound: a fixed text, nothing of the answer.
            error = MakeError(TResponseError::Failed, 0,
                              Msg_.MaxAnswerBytes ? AnswerTooLargeText() : CurrentExceptionText());
        } catch (...) {
            error = cont->Cancelled() || Handle_->Canceled()
                        ? Canceled()
                        : MakeError(TResponseError::Failed, 0, CurrentExceptionText());
        }
        // The stream stops using the coroutine before the connection is kept or dropped.
        stream.Attach(nullptr);
        if (error) {
            // A reused connection that failed before any answer byte was read most likely went
            // stale in the cache. Only an idempotent method is retried, because the request may
            // already have reached the server.
            if (connection->Reused && raw.Total() == 0 && error->Type == TResponseError::Failed &&
                IsIdempotentMethod(RequestMethod(Builder_, Msg_))) {
                return false;
            }
            // An error answer still carries whatever first line, headers and body were read.
            Handle_->NotifyResponse(std::move(body), std::move(firstLine),
                                    headers.Empty() ? EmptyHeadersInstance() : headers, std::move(error));
            return true;
        }
        if (keep) {
            // Only a kept connection takes the session back. Otherwise the session stays with the
            // stream and the connection is destroyed with its holder.
            connection->Ssl = stream.ReleaseSsl();
            // Without a coroutine from now on: the cache looks at it over the plain socket.
            if (UseSocketBio(connection->Ssl, connection->Socket)) {
                TConnCache::Instance()->Release(connection);
            }
        }
        // Success: nothing was set in error by the exchange or the status check.
        Handle_->NotifyData(std::move(body), firstLine, headers.Empty() ? EmptyHeadersInstance() : headers);
        return true;
    }

    bool THttpsRequest::Exchange(TSslClientIOStream& stream, TCountingInput& raw, TString& body, TString& firstLine,
                                 THttpHeaderList& headers, THolder<TResponseError>& error) {
        // The request is built once. If a write throws, Req_ is kept, so the retry sends the same
        // parts without rebuilding.
        if (!Req_) {
            Req_ = Builder_(Msg_, Loc_);
        }
        for (const TStringBuf part : Req_->Parts) {
            if (!part.empty()) {
                // Parts are written in order; empty ones are skipped.
                stream.Write(part.data(), part.size());
            }
        }
        Req_.reset();
        // The request is marked sent on the handle only after all of it has left.
        stream.Connection()->WaitSendComplete();
        Handle_->SetSent();

        THttpConnectionInput conn(&raw);
        // An answer to HEAD has no body, and the input is told so.
        const bool answersHead = RequestMethod(Builder_, Msg_) == "HEAD";
        THolder<THttpInput> in;
        for (ui32 interim = 0;; ++interim) {
            in = MakeHolder<THttpInput>(&conn, EHttpMessage::Response, answersHead);
            const ui32 status = StatusCodeFromFirstLine(in->FirstLine());
            // 101 is final although below 200. Every other 1xx is skipped.
            if (status >= 200 || status == 101) {
                break;
            }
            // An interim answer: the final one follows on the same connection.
            if (interim == NHttpLimits::MaxInterimAnswers) {
                // Up to MaxInterimAnswers interim answers are skipped; one more throws.
                throw THttpParseException() << "too many interim http answers";
            }
            // The next answer is read from the same buffered input, right after the one before.
            in.reset();
        }
        firstLine = in->FirstLine();
        headers = in->Headers();
        // The body is read before the status is checked, so an error answer's body is reported
        // too. Its size is bounded by the message's MaxAnswerBytes.
        body = CheckFullContent(*in, raw, conn, Msg_.MaxAnswerBytes);
        // A failing status also means the connection is not kept, since the result below needs no
        // error.
        error = StatusError(StatusCodeFromFirstLine(firstLine), firstLine);
        // Bytes past the answer, or an answer ended by the connection's end,
        // leave nothing to reuse.
        return !error && in->IsKeepAlive() && in->Body() != EHttpBody::ToEnd && conn.Buffered() == 0;
    }
}  // namespace NKiv::NHttps

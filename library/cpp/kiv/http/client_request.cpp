/*
 * Carries one plain-HTTP request from its address to its single answer. Run resolves the host to
 * an address record (a DNS cache entry, or a per-thread unix socket record), links the request to
 * its handle and starts it. Start then reuses an idle connection from the manager's bucket for
 * that address id, or creates one. Connections report back through OnConnected, Failover,
 * RetryOnNewConnection, OnConnectFailed, OnError and ReleaseConnection, and Conn_ and Conn2_ (the
 * primary and the second attempt) are swapped only under Lock_. Every answer path first takes
 * Handle_ out under the same lock, so the first one answers and later ones find no handle.
 */
#include "library/cpp/kiv/http/client_request.h"

#include <sys/ioctl.h>

#include <climits>

#include "library/cpp/dns/cache.h"
#include "library/cpp/http/misc/error_code.h"
#include "library/cpp/kiv/http/client_conn.h"
#include "library/cpp/kiv/http/options.h"
#include "util/generic/exception.h"
#include "util/generic/hash.h"
#include "util/system/tls.h"

namespace NKiv::NHttp {
    namespace {
        // Builds the endpoint of one node of an addrinfo list; Start and StartNext pass
        // CurrentAddr_, which Failover moves along the list.
        TEndpoint EndpointOf(const addrinfo* address) {
            return TEndpoint(std::make_shared<NAddr::TAddrInfo>(address));
        }

        // Keeps one record per unix socket path, so repeated requests to a path get the same
        // record and id, and with them the same idle connections.
        class TUnixSocketResolver {
        public:
            const TUnixSocketRecord* Resolve(TStringBuf host) {
                TString path(host);
                // "[/run/a.sock]" becomes "/run/a.sock"; "[]" (size 2) and a path missing either
                // bracket are kept as written.
                if (path.size() > 2 && path[0] == '[' && path[path.size() - 1] == ']') {
                    path = path.substr(1, path.size() - 2);
                }
                // A returned pointer stays valid while the resolver lives: each record sits behind
                // its own THolder, so rehashing the map moves holders, not records.
                const auto found = Records_.find(path);
                if (found != Records_.end()) {
                    return found->second.get();
                }
                // A new path takes a fresh id from the DNS cache's sequence, so it never equals a
                // TCP address record's id.
                auto record = MakeHolder<TUnixSocketRecord>(TUnixSocketRecord{
                    path,
                    TNetworkAddress(TNetworkAddress::TUnixSocketPath(path)),
                    NDns::NewAddressId(),
                });
                const TUnixSocketRecord* stored = record.get();
                Records_.emplace(path, std::move(record));
                return stored;
            }

        private:
            THashMap<TString, THolder<TUnixSocketRecord>> Records_;
        };
    }  // namespace

    const TUnixSocketRecord* ResolveUnixSocket(TStringBuf path) {
        // One resolver per thread, so Resolve takes no lock; the same path resolved on two threads
        // gets two records with different ids, and their idle connections are not shared.
        TUnixSocketResolver* resolver = NTls::TValue<TUnixSocketResolver, DefaultSingletonPriority>::ForThisThread();
        // With no resolver for this thread the request fails with an exception instead of
        // dereferencing null.
        if (!resolver) {
            kthrow kexception() << "unix socket resolver is gone";
        }
        return resolver->Resolve(path);
    }

    // Members initialize in declaration order, and Msg_ comes before Location_ in the class, so
    // Location_ parses the stored copy's address. HEAD and idempotency are fixed once, from the
    // method the builder will use.
    THttpRequest::THttpRequest(TIntrusivePtr<THandle> handle, const TMessage& message, TRequestBuilder builder,
                               TRequestSettings settings)
        : Handle_(std::move(handle))
        , BuildRequest_(builder)
        , Settings_(settings)
        , Msg_(message)
        , Location_(Msg_.Addr)
        , AnswersHead_(RequestMethod(builder, Msg_) == "HEAD")
        , Idempotent_(IsIdempotentMethod(RequestMethod(builder, Msg_))) {
    }

    THttpRequest::~THttpRequest() = default;

    void THttpRequest::Run(TIntrusivePtr<THandle> handle, const TMessage& message, TRequestBuilder builder,
                           TRequestSettings settings) {
        // This shared_ptr is the strong reference that keeps the request alive until a connection
        // takes its own; the handle gets only a weak one through Link.
        auto request = std::make_shared<THttpRequest>(handle, message, builder, settings);
        const ui16 port = request->Location_.GetPort();
        // ResolverType 0 resolves the host through the DNS cache; any other value treats the host
        // as a unix socket path.
        if (settings.ResolverType == 0) {
            const TDnsCacheEntry* entry = ResolveCached(request->Location_.Host, port);
            request->Addr_ = &entry->Addr;
            request->AddrId_ = entry->Id;
        } else {
            const TUnixSocketRecord* record = ResolveUnixSocket(request->Location_.Host);
            request->Addr_ = &record->Addr;
            request->AddrId_ = record->Id;
        }
        // Attempts start at the head of the address list; Failover steps through ai_next, while
        // OpenConnection always uses the head.
        request->CurrentAddr_ = request->Addr_->Info();
        // Linking comes before Start, so a cancel from the handle during Start can already reach
        // the request.
        handle->Link(request);
        request->Start();
    }

    void THttpRequest::Start() {
        THttpConnManager& manager = *THttpConnManager::Instance();
        // Loops only to try the next idle connection after a closed one. When a cancel is seen the
        // loop ends with no connection; Cancel has already answered.
        while (!Canceled.load()) {
            TConnQueue& bucket = manager.Bucket(AddrId_);
            THttpConnRef conn;
            // A dequeued connection no longer counts as idle: InCache and the manager's CachedConn
            // count are lowered before the connection is examined.
            if (bucket.Dequeue(&conn)) {
                conn->InCache = 0;
                manager.CachedConn.fetch_sub(1);
                if (conn->Closed.load()) {
                    continue;
                }
                SetConnection(conn);
                // Checked again once attached: a connection can close between the first check and
                // SetConnection, and then the loop tries the next one.
                if (conn->Closed.load()) {
                    continue;
                }
                try {
                    conn->Reuse(shared_from_this());
                } catch (...) {
                    // The connection fails with the exception text before the exception goes on to
                    // Run's caller.
                    conn->OnError(CurrentExceptionText());
                    throw;
                }
                return;
            }
            // Can throw before anything is created (manager over its hard limit); over the soft
            // limit it also asks for a pass that closes idle connections, as the purge test shows.
            manager.CheckLimits();
            conn = THttpConn::Create(manager.NextExecutor().GetIOService());
            SetConnection(conn);
            try {
                // The first attempt gets SymptomSlowConnect as its slow delay; once that passes
                // without an answer, OpenConnection starts the second attempt.
                conn->StartConnect(shared_from_this(), EndpointOf(CurrentAddr_), AddrId_,
                                   Http2Options.SymptomSlowConnect.load());
            } catch (...) {
                // A failed start is undone in both directions, so the exception leaves no
                // connection carrying the request and no request holding the connection.
                conn->DetachRequest(this);
                SetConnection(nullptr);
                throw;
            }
            return;
        }
    }

    void THttpRequest::SetConnection(THttpConnRef conn) {
        TSpinLockGuard guard(Lock_);
        Conn_.Swap(conn);
    }

    THttpConnRef THttpRequest::Connection() {
        TSpinLockGuard guard(Lock_);
        return Conn_;
    }

    // The second attempt runs on the primary's loop and goes to the head of the address list, not
    // to CurrentAddr_.
    void THttpRequest::OpenConnection() {
        THttpConnRef primary = Connection();
        if (!primary) {
            return;
        }
        THttpConnRef second;
        try {
            second = THttpConn::Create(primary->Service());
        } catch (...) {
            // Creation can fail (for example, the manager is shutting down); the primary attempt
            // then goes on alone.
            return;
        }
        {
            TSpinLockGuard guard(Lock_);
            Conn2_ = second;
        }
        // Conn2_ is published before this check. A Cancel that comes later finds Conn2_ and closes
        // it through DetachConnections, and one that came earlier is caught here.
        if (Canceled.load()) {
            TSpinLockGuard guard(Lock_);
            Conn2_.Reset();
            return;
        }
        try {
            // The whole ConnectTimeout: a second attempt never starts a third.
            second->StartConnect(shared_from_this(), EndpointOf(Addr_->Info()), AddrId_,
                                 Http2Options.ConnectTimeout.load());
        } catch (...) {
            second->DetachRequest(this);
            TSpinLockGuard guard(Lock_);
            Conn2_.Reset();
        }
    }

    // With a single attempt there is nothing to choose. Primary A and second B: if B connects
    // first, B becomes Conn_ and A is detached and closed; if A connects first, B is.
    void THttpRequest::OnConnected(THttpConn* conn) {
        THttpConnRef other;
        {
            TSpinLockGuard guard(Lock_);
            if (!Conn2_) {
                return;
            }
            if (Conn2_.Get() == conn) {
                other = std::move(Conn_);
                Conn_ = std::move(Conn2_);
            } else {
                other = std::move(Conn2_);
            }
            Conn2_.Reset();
        }
        // DetachRequest false means the loser already carries another request or none, so it must
        // not be closed.
        if (other && other->DetachRequest(this)) {
            other->Close();
        }
    }

    bool THttpRequest::Failover(THttpConn* conn, int code) {
        // Only the current primary attempt fails over, and only while another address is left and
        // no cancel has come.
        if (Connection().Get() != conn || !CurrentAddr_->ai_next || Canceled.load()) {
            return false;
        }
        CurrentAddr_ = CurrentAddr_->ai_next;
        if (conn->DetachRequest(this)) {
            conn->Close();
        }
        THttpConnRef next;
        try {
            next = THttpConn::Create(THttpConnManager::Instance()->NextExecutor().GetIOService());
        } catch (...) {
            // With no new connection to make, the request is answered with the original connect
            // error; true tells the caller not to answer it again.
            OnConnectFailed(nullptr, code);
            return true;
        }
        try {
            StartNext(next);
        } catch (...) {
            OnError(CurrentExceptionText());
            return true;
        }
        // The hook lets a test put a cancel exactly between the new connection starting and the
        // cancel check below.
        if (auto hook = ClientTestHooks.FailoverStarted.load(std::memory_order_relaxed)) {
            hook(*this);
        }
        // A cancel that came after the check at the top, before the new connection was attached,
        // could not reach it and is answered here.
        AnswerLateCancel();
        return true;
    }

    void THttpRequest::StartNext(const THttpConnRef& next) {
        SetConnection(next);
        next->StartConnect(shared_from_this(), EndpointOf(CurrentAddr_), AddrId_, Http2Options.SymptomSlowConnect.load());
    }

    void THttpRequest::AnswerLateCancel() {
        if (Canceled.load()) {
            // If Cancel already answered, NotifyError finds no handle and does nothing; the new
            // attempt is still detached and closed.
            NotifyError(CanceledText(), TResponseError::Failed, 0);
            DetachConnections(nullptr);
        }
    }

    bool THttpRequest::RetryOnNewConnection(THttpConn* conn) {
        // The exchange limits retries to one per request: a second loss on the retried connection
        // returns false, and so does a conn that is no longer Conn_.
        if (!Idempotent_ || Canceled.load() || Connection().Get() != conn || Retried_.exchange(true)) {
            return false;
        }
        THttpConnRef next;
        try {
            THttpConnManager& manager = *THttpConnManager::Instance();
            manager.CheckLimits();
            next = THttpConn::Create(manager.NextExecutor().GetIOService());
        } catch (...) {
            // Returning false hands the original loss back to the caller to answer.
            return false;
        }
        try {
            StartNext(next);
        } catch (...) {
            next->DetachRequest(this);
            SetConnection(nullptr);
            return false;
        }
        AnswerLateCancel();
        return true;
    }

    void THttpRequest::OnConnectFailed(THttpConn* conn, int code) {
        // This is the only answer path that carries a system code. `conn` is kept out of
        // DetachConnections because its own failure path closes it.
        NotifyError(ErrorCodeText(code), TResponseError::Failed, code);
        DetachConnections(conn);
    }

    void THttpRequest::OnError(const TString& text) {
        NotifyError(text, TResponseError::Failed, 0);
        DetachConnections(nullptr);
    }

    // Clears only when `conn` is still the primary, so a newer attempt set by Failover or a retry
    // stays attached.
    void THttpRequest::ReleaseConnection(THttpConn* conn) {
        TSpinLockGuard guard(Lock_);
        if (Conn_.Get() == conn) {
            Conn_.Reset();
        }
    }

    void THttpRequest::DetachConnections(THttpConn* keep) {
        THttpConnRef first;
        THttpConnRef second;
        {
            // Both references are taken out under the lock and acted on after it is released, so
            // concurrent callers never both get the same connection to close.
            TSpinLockGuard guard(Lock_);
            first.Swap(Conn_);
            second.Swap(Conn2_);
        }
        // Only a connection that still carries this request is closed: one
        // whose response came has gone back to the cache and may carry
        // another request already.
        for (THttpConn* conn : {first.Get(), second.Get()}) {
            if (conn && conn != keep && conn->DetachRequest(this)) {
                try {
                    // A connection already closing is left alone. Exceptions from Close are
                    // swallowed so the other attempt still gets closed.
                    if (!conn->Closing.load()) {
                        conn->Close();
                    }
                } catch (...) {
                }
            }
        }
    }

    void THttpRequest::Cancel() {
        // Canceled is set before answering, so Start, OpenConnection, Failover and
        // RetryOnNewConnection stop starting attempts.
        Canceled = 1;
        NotifyError("Canceled", TResponseError::Cancelled, 0);
        DetachConnections(nullptr);
    }

    void THttpRequest::NotifyError(const TString& text, i32 type, i32 systemCode) {
        TIntrusivePtr<THandle> handle;
        {
            TSpinLockGuard guard(Lock_);
            // Taking Handle_ out under the lock makes NotifyError, NotifyHttpError and NotifyData
            // exclusive: the first call gets the handle and every later call returns at the null
            // check.
            handle.Swap(Handle_);
        }
        if (!handle) {
            return;
        }
        auto error = MakeHolder<TResponseError>();
        error->Type = type;
        error->Text = text;
        error->SystemCode = systemCode;
        handle->NotifyError(std::move(error));
        // Unlink drops the handle's weak reference, so a later Cancel or MessageSentCompletely on
        // the handle no longer finds this request.
        handle->Unlink();
    }

    void THttpRequest::NotifyHttpError(THolder<TResponseError> error, const THttpPushParser& parser) {
        TIntrusivePtr<THandle> handle;
        {
            TSpinLockGuard guard(Lock_);
            handle.Swap(Handle_);
        }
        if (!handle) {
            return;
        }
        handle->NotifyResponse(parser.DecodedContent(), parser.FirstLine(), parser.Headers(), std::move(error));
        handle->Unlink();
    }

    void THttpRequest::NotifyData(const THttpPushParser& parser) {
        TIntrusivePtr<THandle> handle;
        {
            TSpinLockGuard guard(Lock_);
            handle.Swap(Handle_);
        }
        if (handle) {
            // Unlike the two error paths, this one leaves the handle linked.
            handle->NotifyData(parser.DecodedContent(), parser.FirstLine(), parser.Headers());
        }
    }

    void THttpRequest::THandle::Link(const THttpRequestRef& request) noexcept {
        TSpinLockGuard guard(Lock_);
        Request_ = request;
    }

    void THttpRequest::THandle::Unlink() noexcept {
        // `old` is declared before the guard, so the previous weak pointer is destroyed after the
        // lock is released.
        std::weak_ptr<THttpRequest> old;
        TSpinLockGuard guard(Lock_);
        old.swap(Request_);
    }

    THttpRequestRef THttpRequest::THandle::Lock() noexcept {
        TSpinLockGuard guard(Lock_);
        // Empty once the request is destroyed or the handle is unlinked.
        return Request_.lock();
    }

    bool THttpRequest::THandle::MessageSentCompletely() noexcept {
        // SetSent is sticky: after it, the base check answers true without reaching the request.
        if (TSimpleHandle::MessageSentCompletely()) {
            return true;
        }
        THttpRequestRef request = Lock();
        if (!request) {
            return false;
        }
        // Any byte of the response shows the peer has read the request.
        if (request->ResponseStarted.load()) {
            SetSent();
            return true;
        }
        THttpConnRef conn = request->Connection();
        // Example: 256 KiB posted to a peer with a 4 KiB window that is not reading. Without
        // EnsureSendingCompleteByAck this reports sent once the socket took the bytes; with it,
        // only once TIOCOUTQ shows nothing unacknowledged.
        if (conn && conn->Connected() && conn->RequestWritten()) {
            if (conn->ResponseStarted() || !Http2Options.EnsureSendingCompleteByAck.load()) {
                SetSent();
            } else {
                // Starting at INT_MAX means a failed ioctl counts as bytes still queued, not as
                // sent.
                int queued = INT_MAX;
                if (ioctl(conn->Native(), TIOCOUTQ, &queued) == 0 && queued == 0) {
                    SetSent();
                }
            }
        }
        return TSimpleHandle::MessageSentCompletely();
    }

    void THttpRequest::THandle::Cancel() noexcept {
        // A handle cancels only once. If Lock finds no request it has already answered and
        // unlinked, so there is nothing to cancel.
        if (Canceled()) {
            return;
        }
        THttpRequestRef request = Lock();
        if (!request) {
            return;
        }
        TSimpleHandle::Cancel();
        // The request may have been cancelled already (Canceled set); Cancel is then not run a
        // second time.
        if (!request->Canceled.load()) {
            request->Cancel();
        }
    }
}  // namespace NKiv::NHttp

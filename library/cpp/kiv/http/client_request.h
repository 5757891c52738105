#pragma once

// THttpRequest: one client request of the plain-HTTP schemes, from
// ScheduleRequest to its single answer. It resolves the host, takes an idle
// connection to the same address or opens one (a second attempt when the
// first is slow, the next address when one refuses), and answers its handle
// exactly once, whatever races between connections, responses and a cancel.
//
//   auto handle = MakeIntrusive<THttpRequest::THandle>(message, callback, stat);
//   THttpRequest::Run(handle, message, &BuildGetRequestData, TRequestSettings{true, 0});

#include <atomic>
#include <memory>

#include "library/cpp/kiv/handle.h"
#include "library/cpp/kiv/http/conn_manager.h"
#include "library/cpp/kiv/http/request_data.h"
#include "library/cpp/kiv/location.h"
#include "library/cpp/kiv/message.h"
#include "util/generic/string.h"
#include "util/network/socket.h"
#include "util/system/spinlock.h"

struct addrinfo;
class THttpPushParser;


namespace NKiv::NHttp {
    class THttpRequest;
    // Strong references keep a request alive (Run while it works, and every
    // connection that carries it); the handle holds only a weak one.
    using THttpRequestRef = std::shared_ptr<THttpRequest>;

    class THttpRequest: public std::enable_shared_from_this<THttpRequest> {
    public:
        class THandle;

        THttpRequest(TIntrusivePtr<THandle> handle, const TMessage& message, TRequestBuilder builder,
                     TRequestSettings settings);
        THttpRequest(const THttpRequest&) = delete;
        THttpRequest& operator=(const THttpRequest&) = delete;
        ~THttpRequest();

        // Parses and resolves the address and starts the request on the
        // calling thread. Throws on a bad address or port, a failed
        // resolution, an over-long unix socket path, a manager that is
        // shutting down or over its hard limit; no answer follows then.
        static void Run(TIntrusivePtr<THandle> handle, const TMessage& message, TRequestBuilder builder,
                        TRequestSettings settings);

        // The primary attempt is slow: starts a second one to the first address.
        void OpenConnection();
        // The single answer paths; all but the first call do nothing.
        void NotifyError(const TString& text, i32 type, i32 systemCode);
        void NotifyHttpError(THolder<TResponseError> error, const THttpPushParser& parser);
        void NotifyData(const THttpPushParser& parser);

        // `conn`, a connection taken from the cache, closed before any byte
        // of the answer came: the server was closing it as the request went
        // out. Sends the request once more on a new connection when its
        // method is idempotent; false when it does not, and the caller
        // answers the failure.
        bool RetryOnNewConnection(THttpConn* conn);
        // A connect failed and no failover applies.
        void OnConnectFailed(THttpConn* conn, int code);
        // Moves on to the next address when `conn` is the primary attempt and
        // one is left; false when the caller answers the failure itself.
        bool Failover(THttpConn* conn, int code);
        void OnError(const TString& text);
        // `conn` connected: when two attempts run, it carries the request and
        // the other is closed.
        void OnConnected(THttpConn* conn);
        // The response came on `conn`: the request no longer needs it.
        void ReleaseConnection(THttpConn* conn);
        // Detaches and closes every connection attempt but `keep`.
        void DetachConnections(THttpConn* keep);
        // From the handle: answers "Canceled" and closes the attempts.
        void Cancel();

        THolder<TRequestData> BuildData() const { return BuildRequest_(Msg_, Location_); }
        const TRequestSettings& Settings() const noexcept { return Settings_; }
        ui64 MaxAnswerBytes() const noexcept { return Msg_.MaxAnswerBytes; }
        // The request is a HEAD request: its answer ends with its head.
        bool AnswersHead() const noexcept { return AnswersHead_; }
        THttpConnRef Connection();

        std::atomic<ui64> Canceled{0};
        std::atomic<ui64> ResponseStarted{0};

    private:
        void Start();
        void StartConnect(const THttpConnRef& conn, const addrinfo* address, ui64 slowDelay);
        void SetConnection(THttpConnRef conn);
        // Makes `next` the connection and connects it to the current address
        // with the slow-connect treatment.
        void StartNext(const THttpConnRef& next);
        // Answers "canceled" when a cancel came while a new connection
        // started, which its attach may have missed.
        void AnswerLateCancel();

        TSpinLock Lock_;
        TIntrusivePtr<THandle> Handle_;
        const TRequestBuilder BuildRequest_;
        const TRequestSettings Settings_;
        const TMessage Msg_;
        const TParsedLocation Location_;
        const bool AnswersHead_;
        const bool Idempotent_;
        std::atomic<bool> Retried_{false};
        const TNetworkAddress* Addr_ = nullptr;
        ui64 AddrId_ = 0;
        const addrinfo* CurrentAddr_ = nullptr;
        THttpConnRef Conn_;
        THttpConnRef Conn2_;
    };

    // Tests only: moments that races make rare, reached on purpose.
    struct TClientTestHooks {
        // Called once a failover attempt has started, before the request
        // looks for a cancel.
        std::atomic<void (*)(THttpRequest&)> FailoverStarted{nullptr};
        // A direct write reports this error number instead of writing (0: it writes).
        std::atomic<int> DirectWriteError{0};
    };
    inline TClientTestHooks ClientTestHooks;

    class THttpRequest::THandle: public TSimpleHandle {
    public:
        using TSimpleHandle::TSimpleHandle;

        // True once the whole request is written and the peer has it (see
        // the option EnsureSendingCompleteByAck); any thread.
        bool MessageSentCompletely() noexcept override;
        // Answers "Canceled" unless the request has answered; any thread.
        void Cancel() noexcept override;

        void Link(const THttpRequestRef& request) noexcept;
        void Unlink() noexcept;

    private:
        THttpRequestRef Lock() noexcept;

        TSpinLock Lock_;
        std::weak_ptr<THttpRequest> Request_;
    };

    // Records of unix socket paths take address ids from the DNS cache's
    // sequence, so an idle TCP connection is never handed to a socket path
    // request or the reverse.
    struct TUnixSocketRecord {
        TString Path;
        TNetworkAddress Addr;
        ui64 Id = 0;
    };

    // The calling thread's record of `path` (brackets around it dropped),
    // made on first use. Throws kexception "Unix socket path more than 108".
    const TUnixSocketRecord* ResolveUnixSocket(TStringBuf path);
}  // namespace NKiv::NHttp

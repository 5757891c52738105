#pragma once

// TContListener accepts TCP connections inside a coroutine executor: one
// listening socket per address of a TNetworkAddress, and after Listen one
// accept coroutine ("listen_job") per socket that hands every connection to
// a callback object.
//
//   struct TServer: TContListener::ICallBack {
//       void OnAcceptFull(const TContListener::TAcceptedSocket& s) override { ...; *s.Socket = -1; }
//       void OnError() override { Log(CurrentExceptionText()); }
//   };
//   TContListener listener(&server, &executor);
//   listener.Bind(TNetworkAddress("127.0.0.1", port));
//   listener.Listen();
//   ... later, from a coroutine: listener.Stop();

#include "library/cpp/coroutine/engine/impl.h"
#include "util/network/address.h"
#include "util/network/socket.h"

class TContListener {
public:
    struct TOptions {
        ui64 Backlog = ~ui64(0);  // listen queue length, cut to INT_MAX
        i32 SendBuffer = 0;       // SO_SNDBUF; 0 leaves the system's
        i32 RecvBuffer = 0;       // SO_RCVBUF; 0 leaves the system's
        bool DeferAccept = true;  // TCP_DEFER_ACCEPT of 10 seconds
        bool ReusePort = false;   // SO_REUSEPORT
    };

    // One accepted connection. The callback takes it over by setting
    // *Socket to -1; otherwise the listener closes it after the call.
    struct TAcceptedSocket {
        int* Socket = nullptr;
        const NAddr::TOpaqueAddr* Remote = nullptr;
        const NAddr::IRemoteAddr* Local = nullptr;
    };

    class ICallBack {
    public:
        virtual ~ICallBack() = default;

        // Not called by this listener.
        virtual void OnAccept() {}
        virtual void OnAcceptFull(const TAcceptedSocket& accepted) = 0;
        // A step of an accept loop threw; called while that exception is
        // being handled (CurrentExceptionText tells what it was).
        virtual void OnError() = 0;
        // A socket's accept loop ended. By default shuts the socket down and
        // closes it, leaving -1.
        virtual void OnStop(int* socket);
    };

    class TImpl;

    TContListener(ICallBack* callback, TContExecutor* executor);
    TContListener(ICallBack* callback, TContExecutor* executor, const TOptions& options);
    TContListener(const TContListener&) = delete;
    TContListener& operator=(const TContListener&) = delete;
    ~TContListener();

    // Binds one socket per address of the list, in order. Throws TSystemError
    // ("can not create socket", "bind failed", ...); sockets bound for earlier
    // addresses stay. Throws kexception "not running" after Stop.
    void Bind(const TNetworkAddress& address);
    // Starts listening and an accept coroutine on every bound socket that has
    // none yet. Throws TSystemError "listen failed"; kexception "not running"
    // after Stop.
    void Listen();
    // Ends every accept loop, closes every socket and drops the state. From a
    // coroutine it returns after the loops are gone (each calls OnStop once);
    // from outside, the cancelled loops end on their own later, without OnStop.
    void Stop() noexcept;

private:
    TImpl* Impl_;
};

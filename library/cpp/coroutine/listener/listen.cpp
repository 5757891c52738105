/*
 * TImpl keeps one record per bound socket in an intrusive list. Bind creates and binds the
 * records, Listen starts one accept coroutine per idle record, and that coroutine's AcceptLoop
 * calls AcceptOne until cancelled, then calls OnStop and clears the record's Cont. Stop, called
 * from a coroutine, cancels each loop and yields until its Cont is null; the destructor instead
 * cuts still-running records loose by nulling Parent, and those loops delete their own record.
 * TContListener forwards to TImpl and, on Stop or destruction, deletes it and nulls the pointer,
 * which later calls report as "not running".
 */
#include "library/cpp/coroutine/listener/listen.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "library/cpp/coroutine/engine/network.h"
#include "util/generic/exception.h"
#include "util/generic/intrlist.h"

namespace {
    // Source path given to every TThrowLocation below.
    constexpr TStringBuf ListenFile = "library/cpp/coroutine/listener/listen";
}  // namespace

class TContListener::TImpl {
public:
    // One element of the address list, kept valid by a reference to the whole list.
    class TStoredAddrInfo: public NAddr::TAddrInfo {
    public:
        TStoredAddrInfo(const addrinfo* info, const TNetworkAddress& address)
            : TAddrInfo(info)
            , Address_(address)
        {
        }

    private:
        TNetworkAddress Address_;
    };

    struct TListenSocket: public TIntrusiveListItem<TListenSocket> {
        // Runs whenever a record is deleted, by TImpl's destructor or by its own accept loop, so
        // the socket is closed in either case.
        ~TListenSocket() { TSocketHandle(Socket).Close(); }

        TImpl* Parent = nullptr;  // null once the listener stopped without waiting for the loop
        TCont* Cont = nullptr;
        int Socket = -1;
        THolder<TStoredAddrInfo> Addr;
    };

    TImpl(ICallBack* callback, TContExecutor* executor, const TOptions& options)
        : Executor_(executor)
        , Callback_(callback)
        , Options_(options)
    {
    }

    ~TImpl() {
        // Each pass takes the front record: one with a running loop is unlinked and left to that
        // loop, an idle one is deleted.
        while (TListenSocket* record = Sockets_.Front()) {
            if (record->Cont) {
                // From outside any coroutine: the cancelled loop owns the record now.
                record->Parent = nullptr;
                record->Unlink();
                record->Cont->Cancel();
            } else {
                delete record;
            }
        }
    }

    void Bind(const TNetworkAddress& address) {
        for (const addrinfo* ai = address.Info(); ai; ai = ai->ai_next) {
            THolder<TListenSocket> record = MakeHolder<TListenSocket>();
            record->Parent = this;
            record->Addr = MakeHolder<TStoredAddrInfo>(ai, address);
            record->Socket = socket(ai->ai_family, SOCK_STREAM, 0);
            if (record->Socket == -1) {
                throw TThrowLocation(ListenFile, 63) + TSystemError() << "can not create socket";
            }
            const int one = 1;
            (void)setsockopt(record->Socket, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
            SetSocketLevelOption(record->Socket, SO_REUSEADDR, 1, "reuse addr");
            if (Options_.SendBuffer) {
                SetSocketLevelOption(record->Socket, SO_SNDBUF, Options_.SendBuffer, "output buffer");
            }
            if (Options_.RecvBuffer) {
                SetSocketLevelOption(record->Socket, SO_RCVBUF, Options_.RecvBuffer, "input buffer");
            }
            if (Options_.ReusePort) {
                SetSocketOption(record->Socket, SOL_SOCKET, SO_REUSEPORT, 1, "reuse port");
            }
            // Non-blocking so that accept returns EAGAIN and AcceptOne waits through the executor
            // instead of blocking the thread.
            MakeSocketNonBlocking(record->Socket);
            if (bind(record->Socket, ai->ai_addr, ai->ai_addrlen) == -1) {
                throw TThrowLocation(ListenFile, 83) + TSystemError() << "bind failed";
            }
            // A record joins the list only after bind succeeds; when a step throws, the THolder
            // deletes the record and closes its socket, while records of earlier addresses stay.
            Sockets_.PushBack(record.release());
        }
    }

    void Listen() {
        for (TListenSocket* record = Sockets_.Front(); record; record = Sockets_.Next(record)) {
            // A non-null Cont marks a record already listening, so Listen may be called again
            // after further Bind calls.
            if (record->Cont) {
                continue;
            }
            // The default Backlog of ~0 is cut to INT_MAX.
            const int backlog = static_cast<int>(std::min<ui64>(Options_.Backlog, INT_MAX));
            if (listen(record->Socket, backlog) == -1) {
                throw TThrowLocation(ListenFile, 103) + TSystemError() << "listen failed";
            }
            if (Options_.DeferAccept) {
                SetSocketOption(record->Socket, IPPROTO_TCP, TCP_DEFER_ACCEPT, 10, "defer accept");
            }
            // The coroutine gets the record pointer, not TImpl: the record can outlive TImpl when
            // the listener is stopped from outside a coroutine.
            record->Cont = Executor_->Create([record](TCont* cont) { AcceptLoop(record, cont); }, "listen_job");
        }
    }

    // From a coroutine other than the loops themselves: cancels each loop and
    // waits until it is gone. The destructor leaves any other loop to end on
    // its own.
    void Stop() noexcept {
        // Running is null outside any coroutine; then nothing is waited for, and the destructor
        // hands the loops over. A loop calling Stop on itself is skipped, since it would wait for
        // itself forever.
        TCont* self = Executor_->Running();
        for (TListenSocket* record = Sockets_.Front(); record; record = Sockets_.Next(record)) {
            if (!record->Cont || !self || record->Cont == self) {
                continue;
            }
            record->Cont->Cancel();
            // The loop clears Cont as its last step, after OnStop; yielding gives it the turns it
            // needs to get there.
            while (record->Cont) {
                self->Yield();
            }
        }
    }

private:
    static void AcceptLoop(TListenSocket* record, TCont* cont) {
        record->Cont = cont;
        // Cancellation is checked between accepts; if a cancelled wait reports ECANCELED,
        // AcceptOne returns without throwing and this condition then ends the loop.
        while (!cont->Cancelled()) {
            try {
                AcceptOne(record, cont);
            } catch (...) {
                if (record->Parent) {
                    record->Parent->Callback_->OnError();
                }
            }
        }
        if (!record->Parent) {
            delete record;  // the listener is gone
            return;
        }
        try {
            record->Parent->Callback_->OnStop(&record->Socket);
        } catch (...) {
            // The socket, if still open, closes with its record.
        }
        // Clearing Cont last is what ends the wait in Stop.
        record->Cont = nullptr;
    }

    static void AcceptOne(TListenSocket* record, TCont* cont) {
        NAddr::TOpaqueAddr remote;
        int error = 0;
        int fd = -1;
        // When accept4 exists, the accepted socket is made non-blocking in the same call;
        // otherwise that happens after the accept.
        const auto accept4 = SocketFeaturesInstance().Accept4;
        for (;;) {
            if (accept4) {
                fd = accept4(record->Socket, remote.MutableAddr(), remote.LenPtr(), SOCK_NONBLOCK);
            } else {
                fd = accept(record->Socket, remote.MutableAddr(), remote.LenPtr());
            }
            if (fd != -1) {
                break;
            }
            error = errno;
            // EAGAIN means no connection is pending yet: wait with no deadline until the socket is
            // readable, then try again; any other error leaves the loop.
            if (error != EAGAIN) {
                break;
            }
            TFdEvent event(cont, record->Socket, PollRead, TContExecutor::NoDeadline);
            error = cont->Executor()->WaitIoEvent(&event);
            if (error != 0) {
                break;
            }
        }
        if (fd != -1) {
            // The callback may set holder to -1 to take the socket; the closer closes whatever
            // holder then holds, also when the callback throws.
            int holder = fd;
            struct TCloseUnlessTaken {
                ~TCloseUnlessTaken() { TSocketHandle(*Fd).Close(); }
                int* Fd;
            } closer{&holder};
            if (!accept4) {
                MakeSocketNonBlocking(holder);
            }
            if (record->Parent) {
                record->Parent->Callback_->OnAcceptFull(TAcceptedSocket{&holder, &remote, record->Addr.get()});
            }
            return;
        }
        // An aborted connection or a cancelled wait is not reported: return, and the loop checks
        // for cancellation.
        if (error == ECONNABORTED || error == ECANCELED) {
            return;
        }
        // Whatever failed, give the other coroutines a turn before the next
        // try: a persistent error must not make this loop spin.
        cont->SleepUntil(DeadlineAfter(cont->Executor()->Now(), 1000));
        // Caught in AcceptLoop, which reports it through OnError while it is being handled.
        throw TThrowLocation(ListenFile, 146) + TSystemError(error) << "can not accept";
    }

    TContExecutor* Executor_;
    ICallBack* Callback_;
    TOptions Options_;
    TIntrusiveList<TListenSocket> Sockets_;
};

// Default OnStop: -1 means the socket is already closed. A failing shutdown throws before the
// close; AcceptLoop swallows that, and the record's destructor closes the socket.
void TContListener::ICallBack::OnStop(int* socket) {
    if (*socket == -1) {
        return;
    }
    if (shutdown(*socket, SHUT_RDWR) == -1) {
        throw TThrowLocation("util/network/socket", 1253) + TSystemError() << "shutdown socket error";
    }
    TSocketHandle(*socket).Close();
    *socket = -1;
}

TContListener::TContListener(ICallBack* callback, TContExecutor* executor)
    : TContListener(callback, executor, TOptions())
{
}

TContListener::TContListener(ICallBack* callback, TContExecutor* executor, const TOptions& options)
    : Impl_(new TImpl(callback, executor, options))
{
}

// Same as Stop, so destroying the listener outside a coroutine leaves the cancelled loops to end
// on their own.
TContListener::~TContListener() {
    Stop();
}

void TContListener::Bind(const TNetworkAddress& address) {
    // Impl_ is null only after Stop.
    if (!Impl_) {
        throw TThrowLocation(ListenFile, 283) + kexception() << "not running";
    }
    Impl_->Bind(address);
}

void TContListener::Listen() {
    if (!Impl_) {
        throw TThrowLocation(ListenFile, 283) + kexception() << "not running";
    }
    Impl_->Listen();
}

// Stop waits first when called from a coroutine; deleting TImpl then frees idle records and hands
// any loop still running its own record.
void TContListener::Stop() noexcept {
    if (Impl_) {
        Impl_->Stop();
        delete Impl_;
        Impl_ = nullptr;
    }
}

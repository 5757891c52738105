#pragma once

// The UDP socket of a Pakrel host: dual-stack IPv6, non-blocking, with an
// epoll instance of its own for waiting and a send lock that lets one send
// forbid IP fragmentation without disturbing the others. Batched calls
// (sendmmsg, recvmmsg) go one datagram a call where the process lacks them
// or the kernel refuses them.
//
//   TIntrusivePtr<NPakrelSocket::TSocket> s = NPakrelSocket::CreatePakrelSocket();
//   if (s->Open(0) == 0) { s->Wait(0.1); ... }

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <memory>

#include "util/generic/ptr.h"
#include "util/generic/refcount.h"
#include "util/system/rwlock.h"
#include "util/system/types.h"

namespace NPakrelSocket {
    // The largest datagram a Pakrel host sends or receives.
    constexpr int MaxDatagramSize = 8900;

    // Receive buffers: a heap block freed by the last holder.
    struct TUdpHostRecvBufAlloc {
        static std::shared_ptr<char> Create(int size);
    };

    // One received datagram in a buffer of its own.
    struct TReceivedDatagram {
        int DataStart = 0;
        int DataSize = 0;
        std::shared_ptr<char> Buffer;
        int Capacity = MaxDatagramSize;
        // The kernel cut it to the buffer: what came is not what was sent,
        // and DataSize is 0.
        bool Truncated = false;

        TReceivedDatagram();
        const char* Data() const noexcept { return Buffer.get() + DataStart; }
    };

    class ISocket: public TThrRefBase {
    public:
        ISocket() = default;
        ISocket(const ISocket&) = delete;
        ISocket& operator=(const ISocket&) = delete;

        // Creates and binds the socket on `port` (0: any free port); 0 on success, -1 on failure.
        virtual int Open(int port) = 0;
        virtual void Close() = 0;
        virtual bool IsValid() const = 0;
        // [::1] with the bound port, after Open.
        virtual const sockaddr_in6* GetSelfAddress() const = 0;
        virtual ui16 GetNetworkOrderPort() const = 0;
        virtual int GetPort() const = 0;
        virtual int GetSockOpt(int level, int name, void* value, socklen_t* length) = 0;
        virtual int Connect(const sockaddr* addr, socklen_t len) = 0;
        // Until the socket is readable or `seconds` passed.
        virtual void Wait(float seconds) = 0;
        // Thread-safe: ends a Wait of the owner at once (an empty datagram to itself).
        virtual void InterruptWait() = 0;
        virtual int SendEmptyDatagram(sockaddr_in6 addr) = 0;
        virtual bool HasBatchSend() const = 0;
        // Up to `count` datagrams in one call: how many went, or -1 when the
        // first did not. Only where HasBatchSend says so.
        virtual int SendMMsg(mmsghdr* vector, unsigned count, unsigned flags) = 0;
        // One datagram; with `forbidFragmentation` the path-MTU options say "do
        // not fragment" for this send only. Returns sendmsg's result.
        virtual ssize_t SendMsg(const msghdr* msg, int flags, int forbidFragmentation) = 0;
        virtual bool HasDirectReceive() const = 0;
        // One datagram into `msg` (recvmsg): a datagram longer than its
        // buffer comes cut, with MSG_TRUNC in msg_flags.
        virtual ssize_t ReceiveMessage(msghdr* msg, int flags) = 0;
        // The next datagram in a buffer of its own (owned by the caller), or
        // null; one the kernel cut comes empty and marked Truncated.
        virtual TReceivedDatagram* ReceivePacket(sockaddr_in6* from, sockaddr_in6* to) = 0;
        // Doubles SO_SNDBUF up to 32 MiB; whether it grew.
        virtual bool GrowSendBuffer() = 0;
        virtual int GetSendBufferSize() const = 0;
        virtual void StoreValue(ui64 value) = 0;
        // Up to `count` datagrams in one call (recvmmsg where the process
        // found it), each into its message, its length in msg_len and
        // MSG_TRUNC in msg_hdr.msg_flags where it was cut: how many, or -1
        // when none came. Here, ReceiveMessage once for each.
        virtual int ReceiveMessages(mmsghdr* vector, unsigned count, int flags);
    };

    // The batched-call entry points of the process, looked up at load unless
    // DISABLE_MMSG has a non-empty value (`disableMmsg`: that value, or null when unset).
    using TSendMMsgCall = int (*)(int, mmsghdr*, unsigned, int);
    using TRecvMMsgCall = int (*)(int, mmsghdr*, unsigned, int, timespec*);
    struct TBatchEntryPoints {
        TSendMMsgCall SendMMsg = nullptr;
        TRecvMMsgCall RecvMMsg = nullptr;
    };
    TBatchEntryPoints LookUpBatchEntryPoints(const char* disableMmsg) noexcept;

    // The batched calls a set of sockets makes: the entry points found, each
    // given up for good once the kernel or a seccomp filter refuses it at run
    // time (ENOSYS, EPERM), after which those sockets make one call a
    // datagram. Thread-safe: the sockets of several hosts and threads share one.
    class TBatchCalls {
    public:
        explicit TBatchCalls(const TBatchEntryPoints& found) noexcept;
        TBatchCalls(const TBatchCalls&) = delete;
        TBatchCalls& operator=(const TBatchCalls&) = delete;

        // The process's, found at load: what a socket uses unless given others.
        static TBatchCalls& Process() noexcept;

        // Whether sendmmsg was found (a refusal later does not change it).
        bool SendFound() const noexcept { return SendFound_; }
        // The call while it was not refused, else null.
        TSendMMsgCall Send() const noexcept { return Send_.load(std::memory_order_relaxed); }
        TRecvMMsgCall Receive() const noexcept { return Receive_.load(std::memory_order_relaxed); }
        void RefuseSend() noexcept { Send_.store(nullptr, std::memory_order_relaxed); }
        void RefuseReceive() noexcept { Receive_.store(nullptr, std::memory_order_relaxed); }

    private:
        const bool SendFound_;
        std::atomic<TSendMMsgCall> Send_;
        std::atomic<TRecvMMsgCall> Receive_;
    };

    // What every socket of this layer shares: descriptor, self address, the
    // send lock, the batched calls.
    class TAbstractSocket: public ISocket {
    public:
        explicit TAbstractSocket(TBatchCalls& calls);
        ~TAbstractSocket() override;

        bool IsValid() const override { return Fd_ != -1; }
        const sockaddr_in6* GetSelfAddress() const override { return &Self_; }
        ui16 GetNetworkOrderPort() const override { return Self_.sin6_port; }
        int GetPort() const override { return ntohs(Self_.sin6_port); }
        int GetSockOpt(int level, int name, void* value, socklen_t* length) override;
        int Connect(const sockaddr* addr, socklen_t len) override;
        int SendEmptyDatagram(sockaddr_in6 addr) override;
        bool HasBatchSend() const override;
        int SendMMsg(mmsghdr* vector, unsigned count, unsigned flags) override;
        ssize_t SendMsg(const msghdr* msg, int flags, int forbidFragmentation) override;
        bool GrowSendBuffer() override;
        int GetSendBufferSize() const override { return SendBufferSize_; }
        void StoreValue(ui64 value) override { Stored_ = value; }

    protected:
        void CloseImpl();
        void SetMtuDiscover(int value) noexcept;

        TBatchCalls* Calls_;
        int Fd_ = -1;
        int Poller_ = -1;
        sockaddr_in6 Self_ = {};
        int SendBufferSize_ = 0;
        int PrevSendBufferSize_ = 0;
        TRWLock SendLock_;
        ui64 Stored_ = 0;
    };

    class TSocket: public TAbstractSocket {
    public:
        // `calls` must outlive the socket.
        explicit TSocket(TBatchCalls& calls = TBatchCalls::Process());
        ~TSocket() override;

        int Open(int port) override;
        void Close() override { CloseImpl(); }
        void Wait(float seconds) override;
        void InterruptWait() override;
        bool HasDirectReceive() const override { return true; }
        ssize_t ReceiveMessage(msghdr* msg, int flags) override;
        TReceivedDatagram* ReceivePacket(sockaddr_in6* from, sockaddr_in6* to) override;
        int ReceiveMessages(mmsghdr* vector, unsigned count, int flags) override;

    private:
        THolder<TReceivedDatagram> Current_;
    };

    // A closed socket with its epoll instance; throws TSystemError "epoll_create failed".
    TIntrusivePtr<TSocket> CreatePakrelSocket();
}  // namespace NPakrelSocket

#pragma once

// The UDP socket of a Pakrel host: dual-stack IPv6, non-blocking, with an
// epoll instance of its own for waiting and a send lock that lets one send
// forbid IP fragmentation without disturbing the others.
//
//   TIntrusivePtr<NPakrelSocket::TSocket> s = NPakrelSocket::CreatePakrelSocket();
//   if (s->Open(0) == 0) { s->Wait(0.1); ... }

#include <netinet/in.h>
#include <sys/socket.h>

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
        virtual int SendMMsg(mmsghdr* vector, unsigned count, unsigned flags) = 0;
        // One datagram; with `forbidFragmentation` the path-MTU options say "do
        // not fragment" for this send only. Returns sendmsg's result.
        virtual ssize_t SendMsg(const msghdr* msg, int flags, int forbidFragmentation) = 0;
        virtual bool HasDirectReceive() const = 0;
        virtual ssize_t ReceiveMessage(msghdr* msg, int flags) = 0;
        // The next datagram in a buffer of its own (owned by the caller), or null.
        virtual TReceivedDatagram* ReceivePacket(sockaddr_in6* from, sockaddr_in6* to) = 0;
        // Doubles SO_SNDBUF up to 32 MiB; whether it grew.
        virtual bool GrowSendBuffer() = 0;
        virtual int GetSendBufferSize() const = 0;
        virtual void StoreValue(ui64 value) = 0;
        // Up to `count` datagrams in one call (recvmmsg where the process
        // found it), each into its message, its length in msg_len: how many,
        // or -1 when none came. Here, ReceiveMessage once for each.
        virtual int ReceiveMessages(mmsghdr* vector, unsigned count, int flags);
    };

    // What every socket of this layer shares: descriptor, self address, the send lock.
    class TAbstractSocket: public ISocket {
    public:
        TAbstractSocket();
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
        TSocket();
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

    // The batched-call entry points of the process, looked up at load unless
    // DISABLE_MMSG has a non-empty value (`disableMmsg`: that value, or null when unset).
    struct TBatchEntryPoints {
        void* SendMMsg = nullptr;
        void* RecvMMsg = nullptr;
    };
    TBatchEntryPoints LookUpBatchEntryPoints(const char* disableMmsg) noexcept;
}  // namespace NPakrelSocket

/*
 * Provides a UDP socket over IPv6 that also takes IPv4 traffic, with epoll-based waiting and batch
 * send and receive through sendmmsg and recvmmsg when the C library has them. The batch entry
 * points are looked up once at static initialization into a process-wide TBatchCalls shared by
 * every socket. When a batch call is missing or refused, sending and receiving fall back to one
 * call per datagram. A read/write lock lets ordinary sends run together while a send that forbids
 * fragmentation briefly changes the socket's MTU discovery option alone. Open creates, registers
 * and binds the descriptor, and must succeed before Wait, the send methods or the receive methods
 * are used.
 */
#include "library/cpp/pakrel/socket/socket.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include "util/generic/exception.h"
#include "util/network/init.h"
#include "util/system/deadline_clock.h"
#include "util/system/env.h"
#include "util/system/fatal.h"

// Fatal reports name the function the way this layer's callers know it, and
// the condition in the words its reports have always used (`shown`) where the
// code words it differently.
#define PK_VERIFY_SHOWN(function, shown, condition, ...)                               \
    do {                                                                               \
        if (__builtin_expect(!(condition), false)) {                                   \
            ::FailAndAbort(K_SOURCE_FILE, __LINE__, function, shown, " " __VA_ARGS__); \
        }                                                                              \
    } while (false)
// Same as PK_VERIFY_SHOWN, but the report shows the condition exactly as written, through the
// preprocessor's stringizing.
#define PK_VERIFY(function, condition, ...) PK_VERIFY_SHOWN(function, #condition, condition, __VA_ARGS__)

namespace NPakrelSocket {
    namespace {
        // Network setup runs before the lookup. The lookup gets nullptr when DISABLE_MMSG is unset
        // and the variable's value when it is set.
        TBatchEntryPoints LoadEntryPoints() {
            NetworkInitInstance();
            const TString disable = GetEnvOr("DISABLE_MMSG", TString());
            const char* value = getenv("DISABLE_MMSG") ? disable.c_str() : nullptr;
            return LookUpBatchEntryPoints(value);
        }

        // Built during static initialization, so DISABLE_MMSG is read once at program start and
        // later changes to it have no effect.
        TBatchCalls ProcessBatchCalls(LoadEntryPoints());

        // How a kernel without the call, or a seccomp filter, refuses a
        // system call.
        bool IsRefusal(int error) noexcept {
            return error == ENOSYS || error == EPERM;
        }

        // Once a socket showed the default fragmentation setting, sends stop asking.
        std::atomic<bool> SendMsgChecked{false};
        // Each send path has its own flag, and both are shared by every socket in the process.
        std::atomic<bool> SendMMsgChecked{false};

        int SetOption(int fd, int level, int name, int value) noexcept {
            return setsockopt(fd, level, name, &value, sizeof(value));
        }
    }  // namespace

    // Any non-empty value disables both batch calls. Otherwise each symbol is resolved from
    // already loaded libraries, and dlsym gives nullptr when the library lacks it.
    TBatchEntryPoints LookUpBatchEntryPoints(const char* disableMmsg) noexcept {
        TBatchEntryPoints result;
        if (disableMmsg && *disableMmsg) {
            return result;
        }
        result.SendMMsg = reinterpret_cast<TSendMMsgCall>(dlsym(RTLD_DEFAULT, "sendmmsg"));
        result.RecvMMsg = reinterpret_cast<TRecvMMsgCall>(dlsym(RTLD_DEFAULT, "recvmmsg"));
        return result;
    }

    // SendFound_ records only whether sendmmsg was resolved. SendMMsg still copes with a null
    // Send() after that check passes by sending datagrams one at a time.
    TBatchCalls::TBatchCalls(const TBatchEntryPoints& found) noexcept
        : SendFound_(found.SendMMsg != nullptr), Send_(found.SendMMsg), Receive_(found.RecvMMsg) {}

    TBatchCalls& TBatchCalls::Process() noexcept {
        return ProcessBatchCalls;
    }

    // The array deleter makes the shared pointer release the block with delete[], which matches
    // the new[].
    std::shared_ptr<char> TUdpHostRecvBufAlloc::Create(int size) {
        return std::shared_ptr<char>(new char[static_cast<size_t>(size)], std::default_delete<char[]>());
    }

    // Each datagram owns a buffer of MaxDatagramSize bytes, so a datagram handed out by
    // ReceivePacket keeps its data after later receives.
    TReceivedDatagram::TReceivedDatagram()
        : Buffer(TUdpHostRecvBufAlloc::Create(MaxDatagramSize)) {
    }

    // The epoll instance exists for the socket's whole life, even before Open creates a
    // descriptor. Failure to create it throws TSystemError.
    TAbstractSocket::TAbstractSocket(TBatchCalls& calls) : Calls_(&calls) {
        Poller_ = epoll_create1(0);
        if (Poller_ < 0) {
            kthrow TSystemError() << "epoll_create failed";
        }
    }

    // The socket is closed first, which also removes it from the poller, and only then is the
    // poller closed.
    TAbstractSocket::~TAbstractSocket() {
        CloseImpl();
        close(Poller_);
    }

    // Safe to call repeatedly. Fd_ is set to -1 before close, so a failed close aborts with the
    // descriptor already marked closed.
    void TAbstractSocket::CloseImpl() {
        if (Fd_ == -1) {
            return;
        }
        epoll_ctl(Poller_, EPOLL_CTL_DEL, Fd_, nullptr);
        const int S = Fd_;
        Fd_ = -1;
        PK_VERIFY_SHOWN("CloseImpl", "closesocket(S) == 0", close(S) == 0, "closesocket failed: %s (errno = %d)",
                        strerror(errno), errno);
    }

    int TAbstractSocket::GetSockOpt(int level, int name, void* value, socklen_t* length) {
        return getsockopt(Fd_, level, name, value, length);
    }

    int TAbstractSocket::Connect(const sockaddr* addr, socklen_t len) {
        return connect(Fd_, addr, len);
    }

    // Sends a zero-length datagram with no data buffers. Forbidding fragmentation is set to 0, so
    // it takes the ordinary locked path in SendMsg.
    int TAbstractSocket::SendEmptyDatagram(sockaddr_in6 addr) {
        msghdr msg = {};
        msg.msg_name = &addr;
        msg.msg_namelen = sizeof(addr);
        return static_cast<int>(SendMsg(&msg, 0, 0));
    }

    bool TAbstractSocket::HasBatchSend() const {
        return Calls_->SendFound();
    }

    // The option is set at both IP levels because the socket also carries IPv4. Both results are
    // ignored.
    void TAbstractSocket::SetMtuDiscover(int value) noexcept {
        SetOption(Fd_, IPPROTO_IP, IP_MTU_DISCOVER, value);
        SetOption(Fd_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, value);
    }

    namespace {
        // Only the IPv6 level is read, and a getsockopt failure aborts. The result is true only
        // when the option is IP_PMTUDISC_DO.
        bool IsFragmentationForbiden(ISocket& socket) {
            int flag = 0;
            socklen_t sz = sizeof(flag);
            PK_VERIFY_SHOWN("IsFragmentationForbiden",
                            "GetSockOpt(IPPROTO_IPV6, IPV6_MTU_DISCOVER, (char*)&flag, &sz) == 0",
                            socket.GetSockOpt(IPPROTO_IPV6, IPV6_MTU_DISCOVER, (char*)&flag, &sz) == 0, "");
            return flag == IP_PMTUDISC_DO;
        }

        // Once the process-wide flag is set, the getsockopt is skipped. Otherwise the process
        // aborts if fragmentation is forbidden. The flag is stored only after the check passes.
        // With relaxed ordering, two threads may both run the check, which is harmless.
        void CheckDefaultFragmentation(ISocket& socket, std::atomic<bool>& checkedFlag, const char* function) {
            bool checked = checkedFlag.load(std::memory_order_relaxed);
            PK_VERIFY_SHOWN(function, "checked || (checked = !IsFragmentationForbiden())",
                            checked || (checked = !IsFragmentationForbiden(socket)),
                            "Send methods of this class expect default EnableFragmentation behavior");
            checkedFlag.store(true, std::memory_order_relaxed);
        }

        // What sendmmsg does, with one sendmsg for each datagram in turn.
        int SendEach(int fd, mmsghdr* vector, unsigned count, int flags) {
            // Stops at the first failing sendmsg and leaves its errno. For example, with 5
            // datagrams where the third fails, msg_len is set for the first two and the result is
            // 2.
            unsigned sent = 0;
            for (; sent < count; ++sent) {
                const ssize_t size = sendmsg(fd, &vector[sent].msg_hdr, flags);
                if (size < 0) {
                    break;
                }
                vector[sent].msg_len = static_cast<unsigned>(size);
            }
            // The result is -1 only when the first datagram fails. A count of 0 gives 0.
            return sent > 0 || count == 0 ? static_cast<int>(sent) : -1;
        }
    }  // namespace

    int TAbstractSocket::SendMMsg(mmsghdr* vector, unsigned count, unsigned flags) {
        PK_VERIFY_SHOWN("SendMMsg", "SendMMsgFunc", Calls_->SendFound(), "sendmmsg is not supported!");
        // A shared lock, so batch sends run concurrently but never while SendMsg holds the write
        // lock with fragmentation forbidden.
        TReadGuard guard(SendLock_);
        CheckDefaultFragmentation(*this, SendMMsgChecked, "SendMMsg");
        const TSendMMsgCall sendMMsg = Calls_->Send();
        if (!sendMMsg) {
            return SendEach(Fd_, vector, count, static_cast<int>(flags));
        }
        const int sent = sendMMsg(Fd_, vector, count, static_cast<int>(flags));
        // Success, or an ordinary send error such as EAGAIN, is returned as is with errno intact.
        if (sent >= 0 || !IsRefusal(errno)) {
            return sent;
        }
        // A firewall rule refuses a datagram with EPERM too: the call is
        // given up only when the same datagram goes alone.
        const int error = errno;
        const int each = SendEach(Fd_, vector, count, static_cast<int>(flags));
        // ENOSYS always means the kernel lacks the call. EPERM counts against the batch call only
        // if at least one datagram then got through alone. When no datagram got through, the batch
        // call stays in use.
        if (error == ENOSYS || each > 0) {
            Calls_->RefuseSend();
        }
        return each;
    }

    // Only the value 1 takes the exclusive path. Any other value sends with the default setting
    // after the one-time check.
    ssize_t TAbstractSocket::SendMsg(const msghdr* msg, int flags, int forbidFragmentation) {
        if (forbidFragmentation == 1) {
            TWriteGuard guard(SendLock_);
            SetMtuDiscover(IP_PMTUDISC_DO);
            const ssize_t result = sendmsg(Fd_, msg, flags);
            // setsockopt may overwrite errno, so the send's errno is saved and restored for the
            // caller.
            const int error = errno;
            SetMtuDiscover(IP_PMTUDISC_WANT);
            errno = error;
            return result;
        }
        TReadGuard guard(SendLock_);
        CheckDefaultFragmentation(*this, SendMsgChecked, "SendMsg");
        return sendmsg(Fd_, msg, flags);
    }

    // On Linux the kernel doubles a value given to SO_SNDBUF and reports the doubled figure, so
    // writing back the value just read asks for about twice the current buffer, up to the system
    // limit. The result tells whether the value read is larger than the one read on the previous
    // call. For example, a previous 100000 and a read of 200000 returns true and stores 200000 in
    // both fields.
    bool TAbstractSocket::GrowSendBuffer() {
        int value = 0;
        socklen_t len = sizeof(value);
        if (getsockopt(Fd_, SOL_SOCKET, SO_SNDBUF, &value, &len) != 0) {
            return false;
        }
        // Reads above 32 MiB are reported and leave the buffer and both fields unchanged.
        if (value > 33554432) {
            fprintf(stderr, "GetSockOpt returns wrong or too big value for SO_SNDBUF: %d\n", value);
            return false;
        }
        if (SetOption(Fd_, SOL_SOCKET, SO_SNDBUF, value) != 0) {
            return false;
        }
        const bool grew = value > PrevSendBufferSize_;
        PrevSendBufferSize_ = SendBufferSize_ = value;
        return grew;
    }

    // The first receive buffer is allocated up front, so ReceivePacket always has one to fill.
    TSocket::TSocket(TBatchCalls& calls) : TAbstractSocket(calls), Current_(MakeHolder<TReceivedDatagram>()) {}

    TSocket::~TSocket() = default;

    namespace {
        // Clearing IPV6_V6ONLY lets the socket take IPv4 traffic as mapped addresses.
        // IPV6_RECVPKTINFO makes each datagram carry its destination address for ReceivePacket.
        // Any failure aborts the process.
        void CreateSocketOptions(int S) {
            int flag = 0;
            auto SetSockOpt = [S](int level, int name, const char* value, socklen_t len) {
                return setsockopt(S, level, name, value, len);
            };
            PK_VERIFY("CreateSocket", SetSockOpt(IPPROTO_IPV6, IPV6_V6ONLY, (const char*)&flag, sizeof(flag)) == 0,
                      "IPV6_V6ONLY failed");
            // No SO_REUSEADDR: with it a second socket could bind this port and take its datagrams.
            PK_VERIFY("CreateSocket", fcntl(S, F_SETFL, O_NONBLOCK) == 0, "fnctl failed: %s (errno = %d)",
                      strerror(errno), errno);
            // Close-on-exec keeps the descriptor out of child processes started with exec.
            PK_VERIFY("CreateSocket", fcntl(S, F_SETFD, FD_CLOEXEC) == 0, "fnctl failed: %s (errno = %d)",
                      strerror(errno), errno);
            flag = 1;
            PK_VERIFY("CreateSocket", SetSockOpt(IPPROTO_IPV6, IPV6_RECVPKTINFO, (const char*)&flag, sizeof(flag)) == 0,
                      "IPV6_RECVPKTINFO failed");
        }
    }  // namespace

    // A new descriptor is created only when none is open. A second call just refreshes Self_.
    // Returns 0 on success and -1 when socket, bind or getsockname fails.
    int TSocket::Open(int port) {
        if (Fd_ == -1) {
            const int S = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
            if (S < 0) {
                return -1;
            }
            // Fd_ is set before anything can fail, so CloseImpl and the destructor can release the
            // descriptor after a bind failure or a throw.
            Fd_ = S;
            CreateSocketOptions(S);
            epoll_event event = {};
            event.events = EPOLLIN;
            if (epoll_ctl(Poller_, EPOLL_CTL_ADD, S, &event) != 0) {
                // EEXIST means this descriptor number is still registered, so the registration is
                // modified instead.
                if (errno != EEXIST) {
                    kthrow TSystemError() << "epoll add failed (fd=" << S << ", what=" << (int)EPOLLIN << ")";
                }
                if (epoll_ctl(Poller_, EPOLL_CTL_MOD, S, &event) != 0) {
                    kthrow TSystemError() << "epoll modify failed (fd=" << S << ", what=" << (int)EPOLLIN << ")";
                }
            }
            sockaddr_in6 any = {};
            any.sin6_family = AF_INET6;
            any.sin6_addr = in6addr_any;
            // Port 0 lets the kernel choose a port, which getsockname then reports into Self_.
            any.sin6_port = htons(static_cast<ui16>(port));
            if (bind(S, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
                const int error = errno;
                fprintf(stderr, "pakrel_socket could not bind to port %d: %s (errno = %d)\n", port, strerror(error),
                        error);
                CloseImpl();
                return -1;
            }
            SetMtuDiscover(IP_PMTUDISC_WANT);
            int size = 0;
            socklen_t len = sizeof(size);
            if (getsockopt(S, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0) {
                SendBufferSize_ = size;
            } else {
                fprintf(stderr, "Can`t get SO_SNDBUF");
            }
        }
        socklen_t len = sizeof(Self_);
        if (getsockname(Fd_, reinterpret_cast<sockaddr*>(&Self_), &len) != 0) {
            CloseImpl();
            return -1;
        }
        // The bound port is kept but the address becomes ::1, so Self_ is this socket as reached
        // locally, which is where InterruptWait sends.
        Self_.sin6_addr = in6addr_loopback;
        return 0;
    }

    // Returns when the socket is readable or the time has passed. The datagram is not read. The
    // deadline is in microseconds, and an overflowing span becomes the largest ui64, so waiting
    // has no end.
    void TSocket::Wait(float seconds) {
        PK_VERIFY("WaitImpl", IsValid(), "something went wrong");
        const ui64 now = DeadlineClockNow();
        const double span = static_cast<double>(seconds) * 1000000.0;
        const ui64 deadline = span >= static_cast<double>(~ui64(0) - now) ? ~ui64(0) : now + static_cast<ui64>(span);
        for (;;) {
            const ui64 current = DeadlineClockNow();
            int timeout = 0;
            if (current < deadline) {
                // Each epoll_wait lasts at most 1000 s and is then recomputed. A remainder under
                // one millisecond rounds up to 1 ms instead of 0 to avoid spinning. For example,
                // 2500 us gives 2 ms and 400 us gives 1 ms.
                const ui64 remaining = std::min<ui64>(deadline - current, 1000000000);
                timeout = remaining == 0 ? 0 : std::max<int>(static_cast<int>(remaining / 1000), 1);
            }
            epoll_event event;
            int ret;
            do {
                ret = epoll_wait(Poller_, &event, 1, timeout);
            } while (ret < 0 && errno == EINTR);
            PK_VERIFY("Wait", ret >= 0, "epoll wait error: %s", strerror(errno));
            if (ret > 0 || DeadlineClockNow() >= deadline) {
                return;
            }
        }
    }

    // The empty datagram makes the socket readable and wakes a Wait in another thread. Receivers
    // then see it as a zero-length datagram.
    void TSocket::InterruptWait() {
        SendEmptyDatagram(Self_);
    }

    ssize_t TSocket::ReceiveMessage(msghdr* msg, int flags) {
        return recvmsg(Fd_, msg, flags);
    }

    // Stops at the first failing receive, such as EAGAIN once the non-blocking queue is empty.
    // Unlike SendEach, no datagram received, including a count of 0, gives -1.
    int ISocket::ReceiveMessages(mmsghdr* vector, unsigned count, int flags) {
        unsigned got = 0;
        for (; got < count; ++got) {
            const ssize_t size = ReceiveMessage(&vector[got].msg_hdr, flags);
            if (size < 0) {
                break;
            }
            vector[got].msg_len = static_cast<unsigned>(size);
        }
        return got > 0 ? static_cast<int>(got) : -1;
    }

    // recvmmsg runs with no timeout. Its result, including errors such as EAGAIN, is returned
    // unchanged unless the call itself is refused.
    int TSocket::ReceiveMessages(mmsghdr* vector, unsigned count, int flags) {
        const TRecvMMsgCall recvMMsg = Calls_->Receive();
        if (recvMMsg) {
            const int got = recvMMsg(Fd_, vector, count, flags, nullptr);
            if (got >= 0 || !IsRefusal(errno)) {
                return got;
            }
            // Refused by the kernel or a filter, never by a datagram: one a
            // call from now on.
            Calls_->RefuseReceive();
        }
        return ISocket::ReceiveMessages(vector, count, flags);
    }

    // On success the filled datagram passes to the caller, who owns the raw pointer, and a fresh
    // one replaces it for the next call. On failure nullptr is returned and the current buffer is
    // kept. from is zeroed, then filled by the kernel.
    TReceivedDatagram* TSocket::ReceivePacket(sockaddr_in6* from, sockaddr_in6* to) {
        // Large enough for the IPV6_PKTINFO message that CreateSocketOptions requested.
        char control[64];
        iovec iov = {Current_->Buffer.get(), static_cast<size_t>(Current_->Capacity)};
        msghdr msg = {};
        memset(from, 0, sizeof(*from));
        msg.msg_name = from;
        msg.msg_namelen = sizeof(*from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // The socket is non-blocking, so with nothing queued this fails with EAGAIN and nullptr is
        // returned.
        const ssize_t size = recvmsg(Fd_, &msg, 0);
        if (size < 0) {
            return nullptr;
        }
        Current_->Truncated = (msg.msg_flags & MSG_TRUNC) != 0;
        // Only the destination address is filled, and the port stays zero. If no pktinfo message
        // arrived, to stays all zero.
        if (to) {
            memset(to, 0, sizeof(*to));
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo info;
                    // Copied out because the control data may not be aligned for in6_pktinfo.
                    memcpy(&info, CMSG_DATA(c), sizeof(info));
                    to->sin6_family = AF_INET6;
                    to->sin6_addr = info.ipi6_addr;
                    break;
                }
            }
        }
        Current_->DataStart = 0;
        // A truncated datagram is kept but carries no data, so a partial payload is never used.
        Current_->DataSize = Current_->Truncated ? 0 : static_cast<int>(size);
        THolder<TReceivedDatagram> next = MakeHolder<TReceivedDatagram>();
        std::swap(next, Current_);
        return next.release();
    }

    // Returns a newly constructed socket. Open must bind it before it sends or receives.
    TIntrusivePtr<TSocket> CreatePakrelSocket() {
        return MakeIntrusive<TSocket>();
    }
}  // namespace NPakrelSocket

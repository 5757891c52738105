/*
 * Computes and checks the Pakrel header checksum and sends datagrams through the socket. The
 * checksum folds bytes 4 onward and adds terms for the destination port and address, so a datagram
 * verifies only at the address and port it was sent to. VerifyDatagram rebuilds the partial sum
 * with the receiver's own port term and lets MatchLocalTerm compare it against this machine's
 * addresses. The abort key is process-wide state guarded by a mutex.
 */
#include "library/cpp/pakrel/v6/datagram.h"

#include <errno.h>

#include <mutex>

#include "library/cpp/pakrel/v6/checksum.h"
#include "library/cpp/pakrel/v6/local_address.h"
#include "util/network/init.h"

namespace NPakrel {
    namespace {
        std::mutex AbortKeyLock;
        TMaybe<TAbortKey> AbortKey;
    }  // namespace

    int MinimumLength(int type) noexcept {
        switch (type) {
            case DataJumbo:
            case DataStandard:
            case ShmDataJumbo:
            case ShmDataStandard:
                return DataHeaderSize;  // packet 0 asks for more once its index is known
            case Ack:
                return AckHeaderSize;
            case Complete:
                return CompleteSize;
            case Restart:
                return RestartSize;
            case Probe:
                return ProbeSize;
            case ProbeReply:
                return ProbeReplyShortSize;
            case Abort:
                return AbortSize;
            case ShmFailed:
                return ShmFailedSize;
            default:
                return HeaderSize;
        }
    }

    ui32 HeaderPartialSum(const char* datagram, int size) noexcept {
        // Bytes 0..3 hold the checksum itself, so they are left out, and size must be at least 4.
        return ~FoldSum(WordSum(datagram + 4, static_cast<size_t>(size - 4)));
    }

    ui32 HeaderChecksum(const char* datagram, int size, const sockaddr_in6& to) noexcept {
        return HeaderPartialSum(datagram, size) + PortTerm(to.sin6_port) + AddressTerm(&to.sin6_addr);
    }

    int SendDatagram(NPakrelSocket::ISocket& socket, char* datagram, int size, const sockaddr_in6& to,
                     bool forbidFragmentation) {
        // The checksum is written last, so the caller must have filled bytes 4..size-1 before
        // calling.
        WriteLE<ui32>(datagram, HeaderChecksum(datagram, size, to));
        iovec iov = {datagram, static_cast<size_t>(size)};
        // The control buffer is aligned for cmsghdr, zero-filled and sized for exactly one
        // int-valued ancillary message.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg = {};
        msg.msg_name = const_cast<sockaddr_in6*>(&to);
        msg.msg_namelen = sizeof(to);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_TCLASS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        const int trafficClass = 0;
        memcpy(CMSG_DATA(c), &trafficClass, sizeof(trafficClass));
        // The third argument is 1 only when fragmentation must be forbidden.
        if (socket.SendMsg(&msg, 0, forbidFragmentation ? 1 : 0) >= 0) {
            return 0;
        }
        // errno is read right after the failed send, so nothing may run in between. Unreachable
        // network or host maps to 2, and any other error maps to 1.
        return errno == ENETUNREACH || errno == EHOSTUNREACH ? 2 : 1;
    }

    bool VerifyDatagram(const char* datagram, int size, const sockaddr_in6& source, ui32 ownPortTerm) noexcept {
        // A datagram under 4 bytes has no checksum field, and size - 4 would go negative.
        if (size < 4) {
            return false;
        }
        const ui32 partial = HeaderPartialSum(datagram, size) + ownPortTerm;
        return MatchLocalTerm(partial, ReadLE<ui32>(datagram), &source.sin6_addr);
    }

    void SetAbortKey(const TMaybe<TAbortKey>& key) {
        NetworkInitInstance();
        std::lock_guard<std::mutex> guard(AbortKeyLock);
        AbortKey = key;
    }

    TMaybe<TAbortKey> GetAbortKey() {
        std::lock_guard<std::mutex> guard(AbortKeyLock);
        // The caller gets a copy taken under the lock, never a reference to the shared value.
        return AbortKey;
    }
}  // namespace NPakrel

/*
 * Three poller implementations behind IPollerFace: epoll, poll and select. Set adds, changes or
 * (with flags 0) removes interest in a descriptor, carrying a Data pointer. Wait appends
 * TPollerEvent records (Data, Status, Filter) and returns when at least one is ready or the
 * deadline is reached. A failed descriptor is reported with an errno Status and all three filter
 * bits set. Construct picks an implementation by kind, and DefaultPoller picks one from the
 * USER_POLLER environment variable, read once.
 */
#include "library/cpp/coroutine/engine/poller.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <unordered_map>

#include "tools/enum_parser/enum_serialization_runtime/enum_runtime.h"
#include "util/generic/exception.h"
#include "util/generic/singleton.h"
#include "util/generic/string.h"
#include "util/network/socket.h"
#include "util/system/env.h"
#include "util/system/fatal.h"

namespace {
    // The select poller caps each select's timeout with this value. Its Wait loop checks the
    // deadline after every call, so a longer or unlimited deadline becomes a series of waits.
    constexpr ui64 MaxWaitUs = 1000000000;  // one system call waits at most 1000 s

    // A full buffer grows to the next power of two above the count.
    size_t GrownCapacity(size_t count, size_t capacity) noexcept {
        // Copies the highest set bit of count into every lower bit, up to bit 31. Examples: count
        // 1 with capacity 1 gives n = 1 and returns 2; count 5 with capacity 4 gives n = 7 and
        // returns 8; count 3 with capacity 8 gives n = 3 and keeps 8. A count of 0 keeps the
        // capacity unless that is 0.
        size_t n = count;
        n |= n >> 1;
        n |= n >> 2;
        n |= n >> 4;
        n |= n >> 8;
        n |= n >> 16;
        return n >= capacity ? n + 1 : capacity;
    }

    // Set and Rearm forward the change to TEpollPoller unchanged. Data comes back in each event
    // through ExtractData.
    class TEpollPollerFace final: public IPollerFace {
    public:
        void Set(const TPollerChange& change) override { Poller_.Set(change.Data, change.Fd, change.Flags); }
        void Rearm(const TPollerChange& change) override { Poller_.Rearm(change.Data, change.Fd, change.Flags); }

        void Wait(TVector<TPollerEvent>& events, ui64 deadline) override {
            // Collects at most Events_.size() events, starting with room for 1. When a wait fills
            // most of the buffer, it grows for the next wait: 1 event in 1 slot gives 2 slots,
            // then 2 in 2 gives 4.
            const size_t count = Poller_.WaitD(Events_.data(), Events_.size(), deadline);
            for (size_t i = 0; i < count; ++i) {
                const epoll_event& e = Events_[i];
                events.push_back(TPollerEvent{TEpollPoller::ExtractData(e), TEpollPoller::ExtractStatus(e),
                                              TEpollPoller::ExtractFilter(e)});
            }
            const size_t capacity = GrownCapacity(count, Events_.size());
            if (capacity != Events_.size()) {
                Events_.resize(capacity);
            }
        }

        EContPoller PollerType() const noexcept override { return EContPoller::Epoll; }

    private:
        TEpollPoller Poller_;
        TVector<epoll_event> Events_ = TVector<epoll_event>(1);
    };

    class TPollPollerFace final: public IPollerFace {
    public:
        // Flags 0 removes the descriptor, and does nothing for an unknown one. An existing entry
        // is overwritten in place, so it keeps its first place in Order_. A new descriptor goes to
        // the end of Order_, and its list iterator is stored in ByFd_ for direct lookup.
        void Set(const TPollerChange& change) override {
            auto it = ByFd_.find(change.Fd);
            if (change.Flags == 0) {
                if (it != ByFd_.end()) {
                    Order_.erase(it->second);
                    ByFd_.erase(it);
                }
                return;
            }
            if (it != ByFd_.end()) {
                *it->second = change;
                return;
            }
            Order_.push_back(change);
            ByFd_.emplace(change.Fd, std::prev(Order_.end()));
        }

        void Wait(TVector<TPollerEvent>& events, ui64 deadline) override {
            // Rebuilds the pollfd array from Order_ on every call, so Set changes take effect at
            // the next wait and events come out in registration order.
            Fds_.clear();
            for (const TPollerChange& reg : Order_) {
                pollfd pfd{};
                pfd.fd = reg.Fd;
                pfd.events = ((reg.Flags & PollRead) ? POLLIN : 0) | ((reg.Flags & PollWrite) ? POLLOUT : 0) |
                             ((reg.Flags & PollRdHup) ? POLLRDHUP : 0);
                Fds_.push_back(pfd);
            }
            for (;;) {
                // Loops until poll reports something or the deadline has passed. EINTR and
                // time-outs retry with the time left.
                const int ret = poll(Fds_.data(), Fds_.size(), PollerTimeoutMs(deadline, PollerNow()));
                if (ret > 0) {
                    break;
                }
                // Any other poll error ends this wait with no events.
                if (ret < 0 && errno != EINTR && errno != ETIMEDOUT) {
                    return;
                }
                if (PollerNow() >= deadline) {
                    return;
                }
            }
            for (const pollfd& pfd : Fds_) {
                if (!pfd.revents) {
                    continue;
                }
                TPollerEvent out;
                // Fds_ was built from Order_, so every fd found here has an entry in ByFd_.
                out.Data = ByFd_.at(pfd.fd)->Data;
                const bool wantRead = pfd.events & POLLIN;
                const bool wantWrite = pfd.events & POLLOUT;
                // A hang-up counts as readable only for a read registration, so a reader can pick
                // up the end of the stream.
                const ui16 read = ((pfd.revents & POLLIN) || ((pfd.revents & POLLHUP) && wantRead)) ? PollRead : 0;
                // Checked in this order: error, then a hang-up on a write registration, then an
                // invalid descriptor. Each of these becomes a status with all filter bits set, so
                // every waiter on the descriptor is woken.
                if (pfd.revents & POLLERR) {
                    out.Status = EIO;
                    out.Filter = PollRead | PollWrite | PollRdHup;
                } else if ((pfd.revents & POLLHUP) && wantWrite) {
                    out.Status = EPIPE;
                    out.Filter = PollRead | PollWrite | PollRdHup;
                } else if (pfd.revents & POLLNVAL) {
                    out.Status = EINVAL;
                    out.Filter = PollRead | PollWrite | PollRdHup;
                } else {
                    out.Filter = read | ((pfd.revents & POLLOUT) ? PollWrite : 0) |
                                 ((pfd.revents & POLLRDHUP) ? PollRdHup : 0);
                }
                events.push_back(out);
            }
        }

        EContPoller PollerType() const noexcept override { return EContPoller::Poll; }

    private:
        // Order_ and ByFd_ change together: each registered fd has one list entry and one map
        // entry pointing at it.
        std::list<TPollerChange> Order_;  // registration order
        std::unordered_map<int, std::list<TPollerChange>::iterator> ByFd_;
        TVector<pollfd> Fds_;
    };

    // Uses select on fd_sets. Changes queue in Pending_ and are applied at the start of the next
    // select. A socket pair lets Set make that select return at once. Results from one select can
    // be handed out over several Wait calls.
    class TSelectPollerFace final: public IPollerFace {
    public:
        // Both ends are made non-blocking so that neither the wake write nor the drain loop in
        // WaitBase blocks. If that setup throws, both ends are closed before rethrowing.
        TSelectPollerFace() {
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, Pair_) == -1) {
                kthrow TSystemError() << "socketpair failed";
            }
            try {
                MakeSocketNonBlocking(Pair_[0]);
                MakeSocketNonBlocking(Pair_[1]);
            } catch (...) {
                close(Pair_[0]);
                close(Pair_[1]);
                throw;
            }
        }

        ~TSelectPollerFace() override {
            close(Pair_[0]);
            close(Pair_[1]);
        }

        // The range check comes before anything is queued, so a refused change leaves no trace.
        // The queued change is only applied in WaitBase.
        void Set(const TPollerChange& change) override {
            // The sets hold FD_SETSIZE bits: a larger descriptor would be
            // written past their end.
            if (change.Fd < 0 || change.Fd >= FD_SETSIZE) {
                kthrow kexception() << "select poller can not watch descriptor " << change.Fd << " (limit "
                                    << FD_SETSIZE << ")";
            }
            Pending_.push_back(change);
            // The byte's value is never looked at; the drain in WaitBase discards it. Its arrival
            // alone makes the next select return at once.
            const char wake = 13;
            (void)!write(Pair_[0], &wake, 1);
        }

        // Capacity_ limits how many events one call returns. Above 2047 each call selects directly
        // into Own_. Otherwise one select fills a 2048-entry cache, and later calls take at most
        // Capacity_ results from it until it is empty. For example, with 3 cached results: the
        // first call returns 1 and Capacity_ becomes 2, and the next call returns the other 2.
        void Wait(TVector<TPollerEvent>& events, ui64 deadline) override {
            int count = 0;
            for (;;) {
                const ui64 now = PollerNow();
                // A deadline already past gives a zero timeout, which only polls; other timeouts
                // are capped at MaxWaitUs.
                const ui64 timeout = deadline < now ? 0 : std::min(deadline - now, MaxWaitUs);
                if (Capacity_ > 2047) {
                    Own_.resize(Capacity_);
                    count = WaitBase(Own_.data(), Capacity_, timeout);
                } else {
                    if (CacheRead_ == CacheEnd_) {
                        Cache_.resize(2048);
                        CacheEnd_ = WaitBase(Cache_.data(), Cache_.size(), timeout);
                        CacheRead_ = 0;
                    }
                    count = static_cast<int>(std::min<size_t>(CacheEnd_ - CacheRead_, Capacity_));
                    Own_.assign(Cache_.begin() + CacheRead_, Cache_.begin() + CacheRead_ + count);
                    CacheRead_ += count;
                }
                // An empty select before the deadline, such as one woken only by Set's byte, goes
                // round again.
                if (count > 0 || PollerNow() >= deadline) {
                    break;
                }
            }
            for (int i = 0; i < count; ++i) {
                TPollerEvent out;
                out.Data = Own_[i].Data;
                // A negative value carries an errno and wakes every direction; otherwise the value
                // holds the ready Poll bits.
                if (Own_[i].Value < 0) {
                    out.Status = -Own_[i].Value;
                    out.Filter = PollRead | PollWrite | PollRdHup;
                } else {
                    out.Filter = static_cast<ui16>(Own_[i].Value);
                }
                events.push_back(out);
            }
            Capacity_ = GrownCapacity(count, Capacity_);
        }

        EContPoller PollerType() const noexcept override { return EContPoller::Select; }

    private:
        struct TResult {
            void* Data = nullptr;
            int Value = 0;  // ready bits, or minus an errno value
        };

        struct TRegistration {
            void* Data = nullptr;
            ui16 Flags = 0;
        };

        // Applies queued changes in order (a later change to the same fd wins) and selects on
        // every registered fd, plus the wake socket. It writes at most `room` results in ascending
        // fd order and returns how many it wrote.
        int WaitBase(TResult* results, size_t room, ui64 timeoutUs) {
            for (const TPollerChange& change : Pending_) {
                if (change.Flags == 0) {
                    Registered_.erase(change.Fd);
                } else {
                    Registered_[change.Fd] = TRegistration{change.Data, change.Flags};
                }
            }
            Pending_.clear();

            fd_set readSet;
            fd_set writeSet;
            fd_set errorSet;
            FD_ZERO(&readSet);
            FD_ZERO(&writeSet);
            FD_ZERO(&errorSet);
            // The wake end is always watched, so a Set made before this call makes select return
            // immediately.
            FD_SET(Pair_[1], &readSet);
            int highest = Pair_[1];
            for (const auto& [fd, reg] : Registered_) {
                // Every registered fd is watched for exceptional conditions, whatever its flags.
                FD_SET(fd, &errorSet);
                if (reg.Flags & PollRead) {
                    FD_SET(fd, &readSet);
                }
                if (reg.Flags & PollWrite) {
                    FD_SET(fd, &writeSet);
                }
                highest = std::max(highest, fd);
            }
            timeval tv{};
            tv.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
            tv.tv_usec = static_cast<suseconds_t>(timeoutUs % 1000000);
            int ret;
            do {
                ret = select(highest + 1, &readSet, &writeSet, &errorSet, &tv);
            } while (ret < 0 && errno == EINTR);
            // Any select error other than EINTR aborts the process.
            if (ret < 0) {
                FailAndAbort("util/network/pollerimpl", 530, "WaitBase", "ret >= 0 && (size_t)ret <= len",
                             " select error: %s", strerror(errno));
            }
            // Reads until the non-blocking socket is empty, and removes the wake end's own
            // readiness from the count.
            if (ret > 0 && FD_ISSET(Pair_[1], &readSet)) {
                char buf[32];
                while (read(Pair_[1], buf, sizeof(buf)) > 0) {
                }
                --ret;
            }
            // Aborts when select reports more set bits than the caller has room for.
            if (ret < 0 || static_cast<size_t>(ret) > room) {
                FailAndAbort("util/network/pollerimpl", 530, "WaitBase", "ret >= 0 && (size_t)ret <= len",
                             " select error: %s", strerror(errno));
            }
            size_t count = 0;
            TVector<int> oneShot;
            for (auto& [fd, reg] : Registered_) {
                if (count == room) {
                    break;
                }
                int value = 0;
                // An exceptional condition is reported as EIO in place of any read or write
                // readiness.
                if (FD_ISSET(fd, &errorSet)) {
                    value = -EIO;
                } else {
                    value = (FD_ISSET(fd, &readSet) ? PollRead : 0) | (FD_ISSET(fd, &writeSet) ? PollWrite : 0);
                }
                if (value == 0) {
                    continue;
                }
                results[count++] = TResult{reg.Data, value};
                // One-shot registrations are dropped after they fire. They are only collected
                // here, because erasing from the map inside this range-for would invalidate the
                // loop.
                if (reg.Flags & PollOneShot) {
                    oneShot.push_back(fd);
                } else if ((reg.Flags & PollEdge) && value > 0) {
                    reg.Flags &= ~static_cast<ui16>(value);
                }
            }
            for (int fd : oneShot) {
                Registered_.erase(fd);
            }
            return static_cast<int>(count);
        }

        // Set writes one byte to [0]; every WaitBase watches [1] and drains it.
        int Pair_[2] = {-1, -1};  // written at [0], watched at [1]
        TVector<TPollerChange> Pending_;
        // A std::map, so results are produced in ascending fd order.
        std::map<int, TRegistration> Registered_;
        TVector<TResult> Cache_;
        // Cache_ entries from CacheRead_ up to CacheEnd_ are results already selected but not yet
        // returned.
        size_t CacheRead_ = 0;
        size_t CacheEnd_ = 0;
        TVector<TResult> Own_;
        // Starts at 1, so the first Wait returns at most one event; it grows with GrownCapacity
        // after each call.
        size_t Capacity_ = 1;
    };

    using NEnumSerializationRuntime::TEnumStringPair;

    // The generated name tables of EContPoller: sorted by name for the
    // lookup, by value for the error text.
    constexpr TEnumStringPair PollerByName[] = {
        {0, "default"}, {3, "epoll"}, {4, "kqueue"}, {2, "poll"}, {1, "select"},
    };
    // Listed in the error thrown for an unknown name.
    constexpr TEnumStringPair PollerByValue[] = {
        {0, "default"}, {1, "select"}, {2, "poll"}, {3, "epoll"}, {4, "kqueue"},
    };

    struct TUserPollerSetting {
        // Read once, on the first DefaultPoller call through the singleton; later changes to the
        // variable are not seen.
        TString Value = GetEnvOr("USER_POLLER", TString());
    };
}  // namespace

// Default builds the epoll poller, and Kqueue returns an empty holder. A value outside the enum
// reaches the abort below.
THolder<IPollerFace> IPollerFace::Construct(EContPoller kind) {
    switch (kind) {
        case EContPoller::Select:
            return MakeHolder<TSelectPollerFace>();
        case EContPoller::Poll:
            return MakeHolder<TPollPollerFace>();
        case EContPoller::Default:
        case EContPoller::Epoll:
            return MakeHolder<TEpollPollerFace>();
        case EContPoller::Kqueue:
            return nullptr;
    }
    FailAndAbort("library/cpp/coroutine/engine/poller", 358, "Construct", "false", " bad poller type");
}

void ThrowUnknownEContPollerKey(TStringBuf key) {
    NEnumSerializationRuntime::ThrowUndefinedNameException(key, "EContPoller", PollerByValue,
                                                           std::size(PollerByValue));
}

EContPoller ParseContPollerName(TStringBuf name) {
    // Looks the name up in the name-sorted table. A name not found goes to
    // ThrowUnknownEContPollerKey, whose error lists the names in value order.
    const TEnumStringPair* hit = NEnumSerializationRuntime::FindEnumByName(PollerByName, std::size(PollerByName), name);
    if (!hit) {
        ThrowUnknownEContPollerKey(name);
    }
    return static_cast<EContPoller>(hit->Key);
}

THolder<IPollerFace> DefaultPoller() {
    const TString& setting = Singleton<TUserPollerSetting, 0>()->Value;
    // An unset or empty variable means the default (epoll); any other value must be one of the
    // table's names.
    if (setting.empty()) {
        return IPollerFace::Construct(EContPoller::Default);
    }
    return IPollerFace::Construct(ParseContPollerName(setting));
}

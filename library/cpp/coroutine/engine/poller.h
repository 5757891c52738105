#pragma once

// Pollers: which registered descriptors are ready, waiting at most until a
// deadline. Three kinds stand behind one interface (epoll, poll, select); the
// kind that DefaultPoller makes is chosen once per process by USER_POLLER.
//
//   THolder<IPollerFace> poller(IPollerFace::Construct(EContPoller::Epoll));
//   poller->Set({fd, &waiters, PollRead});
//   TVector<TPollerEvent> events;
//   poller->Wait(events, deadline);

#include "util/generic/ptr.h"
#include "util/generic/strbuf.h"
#include "util/generic/vector.h"
#include "util/network/pollerimpl.h"
#include "util/system/types.h"

// Poller kinds, the values that USER_POLLER's names stand for.
enum class EContPoller : i32 {
    Default = 0,  // "default": epoll
    Select = 1,   // "select"
    Poll = 2,     // "poll"
    Epoll = 3,    // "epoll"
    Kqueue = 4,   // "kqueue": not on this system
};

// Registers, changes or (Flags 0) removes a descriptor.
struct TPollerChange {
    int Fd = -1;
    void* Data = nullptr;  // handed back with the descriptor's events
    ui16 Flags = 0;
};

struct TPollerEvent {
    void* Data = nullptr;
    int Status = 0;  // 0, or an errno value for an error condition
    ui16 Filter = 0;  // the ready poll bits
};

class IPollerFace {
public:
    virtual ~IPollerFace() = default;

    // Throws TSystemError when the system refuses the registration, and the
    // select poller throws kexception for a descriptor it cannot watch.
    virtual void Set(const TPollerChange& change) = 0;
    // Appends the ready descriptors, waiting until at least one is ready or
    // the deadline (microseconds since the epoch) has passed.
    virtual void Wait(TVector<TPollerEvent>& events, ui64 deadline) = 0;
    virtual EContPoller PollerType() const noexcept = 0;
    // Set for a descriptor that is probably registered already. The epoll
    // poller tries one modify and falls back to the add of Set when the
    // descriptor is not registered (its number closed and reused); the
    // others simply Set.
    virtual void Rearm(const TPollerChange& change) { Set(change); }

    // Select, poll and epoll (for Default and Epoll) pollers; null for Kqueue.
    static THolder<IPollerFace> Construct(EContPoller kind);
};

// The poller of the kind USER_POLLER names (read once per process): unset or
// empty means epoll, "kqueue" gives null, an unknown name throws kexception
// listing the five valid names.
THolder<IPollerFace> DefaultPoller();

// The kind for a USER_POLLER text; throws for an unknown name.
EContPoller ParseContPollerName(TStringBuf name);

// Throws kexception "Key '<key>' not found in enum EContPoller. Valid options
// are: 'default', 'select', 'poll', 'epoll', 'kqueue'. ".
[[noreturn]] void ThrowUnknownEContPollerKey(TStringBuf key);

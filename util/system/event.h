#pragma once

// TEvent: a shareable event that threads wait for with an absolute deadline.
//
//   TEvent ready(TEvent::ResetManual);
//   worker: ready.Signal();
//   caller: if (!ready.WaitUntil(DeadlineClockNow() + 3000000)) { ... timed out ... }
//
// Copies share one state; the last copy destroys it. An auto-reset event lets
// one waiter consume each signal; a manual-reset event stays signaled once
// signaled, until Reset. A waiter whose wait saw the signal may destroy the
// event at once, even while the signaling thread is still inside Signal.

#include <atomic>

#include "util/system/condvar.h"
#include "util/system/mutex.h"
#include "util/system/types.h"

class TEvent {
public:
    static constexpr int ResetAuto = 0;
    static constexpr int ResetManual = 1;
    // An absolute deadline that never comes: wait without a time limit.
    static constexpr ui64 NoDeadline = TCondVar::NoDeadline;

    // Mode ResetManual makes a manual-reset event; any other value an auto-reset
    // one. The event starts unsignaled. Throws what TMutex and TCondVar throw.
    explicit TEvent(int mode = ResetAuto);
    TEvent(const TEvent& other) noexcept;
    TEvent& operator=(const TEvent& other) noexcept;
    ~TEvent();

    // Signals the event: wakes every waiter of a manual-reset event, or one
    // waiter of an auto-reset event (the next waiter, when none waits yet).
    void Signal() noexcept;
    // Clears the signaled state.
    void Reset() noexcept;
    // Waits until the event is signaled or `deadline` (on the deadline clock of
    // util/system/deadline_clock.h, NoDeadline for none) passes. Returns whether it was signaled; an
    // auto-reset event is unsignaled again when this returns.
    bool WaitUntil(ui64 deadline) noexcept;

private:
    struct TState;

    TState* State_;
};

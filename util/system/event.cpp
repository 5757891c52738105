#include "util/system/event.h"

struct TEvent::TState {
    explicit TState(bool manual) : Manual(manual) {}

    std::atomic<ui64> Refs{1};
    TCondVar Cond;
    TMutex Mutex;
    // Read without the mutex only by Signal of a manual-reset event, which then
    // has nothing to do; written only under the mutex.
    std::atomic<bool> Signaled{false};
    const bool Manual;
};

TEvent::TEvent(int mode) : State_(new TState(mode == ResetManual)) {}

TEvent::TEvent(const TEvent& other) noexcept : State_(other.State_) {
    State_->Refs.fetch_add(1, std::memory_order_relaxed);
}

TEvent& TEvent::operator=(const TEvent& other) noexcept {
    TEvent copy(other);
    std::swap(State_, copy.State_);
    return *this;
}

TEvent::~TEvent() {
    // The last copy sees every other copy's work on the state before deleting it.
    if (State_->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete State_;
    }
}

void TEvent::Signal() noexcept {
    if (State_->Manual && State_->Signaled.load(std::memory_order_acquire)) {
        return;
    }
    // The waiters are woken after the mutex is let go, so a woken waiter does
    // not block again on it. A waiter may destroy the event as soon as its
    // wait returns: this call holds the state until it is done with it.
    TState* state = State_;
    state->Refs.fetch_add(1, std::memory_order_relaxed);
    state->Mutex.Acquire();
    state->Signaled.store(true, std::memory_order_release);
    state->Mutex.Release();
    if (state->Manual) {
        state->Cond.BroadCast();
    } else {
        state->Cond.Signal();
    }
    if (state->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete state;
    }
}

void TEvent::Reset() noexcept {
    State_->Mutex.Acquire();
    State_->Signaled.store(false, std::memory_order_release);
    State_->Mutex.Release();
}

bool TEvent::WaitUntil(ui64 deadline) noexcept {
    // No test of the flag without the mutex: a signaler may still hold it.
    State_->Mutex.Acquire();
    bool signaled = false;
    while (true) {
        if (State_->Signaled.load(std::memory_order_relaxed)) {
            signaled = true;
            break;
        }
        if (!State_->Cond.WaitD(State_->Mutex, deadline)) {
            signaled = State_->Signaled.load(std::memory_order_relaxed);
            break;
        }
    }
    if (!State_->Manual) {
        State_->Signaled.store(false, std::memory_order_relaxed);
    }
    State_->Mutex.Release();
    return signaled;
}

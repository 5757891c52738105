#pragma once

// Saved processor contexts and the switch between two of them on one thread,
// for stackful coroutines on x86-64 Linux.
//
//   struct TBody: ITrampoLine { void RunBody() override { ...; back.SwitchTo... } };
//   TMachineContext ctx(TMachineContextArgs{&body, stack, stackLen});
//   mainCtx.SwitchTo(&ctx);
//
// A switch stores the six callee-saved registers, the stack pointer and the
// resume address, and swaps the thread's two words of exception-handling state,
// so that each context keeps its own chain of caught exceptions. Nothing is
// locked and no system call is made.

#include <cstddef>

#include "util/system/types.h"

// rbx, rbp, r12, r13, r14, r15, stack pointer, resume address.
struct TJumpContext {
    ui64 Words[8];
};

// Stores the registers of the caller and returns 0; returns again, with a
// non-zero value, each time RestoreJumpContext resumes the buffer.
extern "C" int SaveJumpContext(TJumpContext* buf) noexcept __attribute__((returns_twice));
// Resumes a saved context so that its SaveJumpContext returns `value` (1 for 0).
extern "C" [[noreturn]] void RestoreJumpContext(const TJumpContext* buf, int value) noexcept;
// Saves the caller into `current` and resumes `target`; returns when something
// later resumes `current`.
extern "C" void SwitchJumpContext(TJumpContext* current, const TJumpContext* target) noexcept;

// The code a new context runs. RunBody must never return.
class ITrampoLine {
public:
    virtual ~ITrampoLine() = default;

    virtual void RunBody() = 0;
    // First code on the new stack; the default calls RunBody and aborts if it
    // returns or lets an exception escape.
    virtual void RunEntry() noexcept;
};

// Default RunEntry: on an escaping exception writes "Uncaught exception in
// coroutine: " and its text to standard error, then aborts.
[[noreturn]] void ContextTrampolineEntry(ITrampoLine* trampoline) noexcept;

struct TMachineContextArgs {
    ITrampoLine* TrampoLine = nullptr;
    void* Stack = nullptr;
    size_t StackLen = 0;
};

class TMachineContext {
public:
    // The context of the calling thread as it is; it becomes valid the first
    // time the thread switches away from it.
    TMachineContext() noexcept = default;
    // A context that starts args.TrampoLine->RunEntry() on the given stack. The
    // stack and the trampoline must outlive every run of the context.
    explicit TMachineContext(const TMachineContextArgs& args) noexcept;

    // A context prepared on a stack must not be the running one.
    ~TMachineContext();

    TMachineContext(const TMachineContext&) = delete;
    TMachineContext& operator=(const TMachineContext&) = delete;

    // Switches the calling thread from this context (the running one) to `target`.
    void SwitchTo(TMachineContext* target) noexcept;

    // Top of the stack this context was prepared on (null for a thread's own).
    const void* StackTop() const noexcept { return StackTop_; }

private:
    friend void FinishSwitch(TMachineContext* resumed) noexcept;

    TJumpContext Buf_{};
    // The exception runtime's per-thread record while this context is not running:
    // the chain of caught exceptions and the count of uncaught ones.
    ui64 ExceptionState_[2] = {0, 0};
    // Used by the sanitizer builds: the stack bounds and the fake-stack handle
    // (AddressSanitizer), the fiber (ThreadSanitizer; for a thread's own
    // context the thread's fiber, known from its first switch away).
    const void* StackBottom_ = nullptr;
    size_t StackSize_ = 0;
    void* FakeStack_ = nullptr;
    void* TsanFiber_ = nullptr;
    const void* StackTop_ = nullptr;
};

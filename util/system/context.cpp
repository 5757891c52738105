/*
 * Implements TMachineContext. The constructor lays out a fresh stack and a saved register buffer
 * so that the first switch into the context resumes at ContextStartThunk. ContextStartTrampoline
 * calls the trampoline's RunEntry and aborts if it returns. SwitchTo swaps the thread's
 * exception-runtime record between the two contexts, reports the stack change to AddressSanitizer
 * and ThreadSanitizer in those builds, and jumps. FinishSwitch completes the sanitizer handoff on
 * whichever side resumes.
 */
#include "util/system/context.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

#include "util/generic/exception.h"
#include "util/stream/std.h"
#include "util/system/sanitizers.h"

#if defined(VESKLER_ADDRESS_SANITIZER)
#include <sanitizer/common_interface_defs.h>
#define VESKLER_FIBER_ANNOTATIONS 1
#endif
#if defined(VESKLER_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

// SwitchTo copies the exception record as two ui64 words, so those words must hold the
// caught-chain pointer and the uncaught count.
static_assert(sizeof(ui64) * 2 >= sizeof(void*) + sizeof(unsigned int));

extern "C" void ContextStartThunk() noexcept;
extern "C" [[noreturn]] void ContextStartTrampoline(ITrampoLine* trampoline) noexcept;

namespace {
#if defined(VESKLER_FIBER_ANNOTATIONS)
    // The context that the running one was entered from, for the sanitizer's
    // record of stack bounds.
    thread_local TMachineContext* SwitchedFrom = nullptr;
#endif

    // The exception runtime's per-thread record: caught chain, uncaught count.
    ui64* ExceptionGlobals() noexcept {
        // __cxa_get_globals gives the calling thread's record; SwitchTo copies its first two
        // words.
        return reinterpret_cast<ui64*>(abi::__cxa_get_globals());
    }
}  // namespace

void FinishSwitch(TMachineContext* resumed) noexcept {
#if defined(VESKLER_FIBER_ANNOTATIONS)
    TMachineContext* from = SwitchedFrom;
    // Hands back the fake stack saved when this context left. It also writes the bounds of the
    // context just left into it, which is how a thread's own context gets its bounds.
    __sanitizer_finish_switch_fiber(resumed ? resumed->FakeStack_ : nullptr,
                                    from ? &from->StackBottom_ : nullptr, from ? &from->StackSize_ : nullptr);
#else
    (void)resumed;
#endif
}

extern "C" void ContextStartTrampoline(ITrampoLine* trampoline) noexcept {
    // A freshly started context has no fake stack of its own to restore.
    FinishSwitch(nullptr);
    trampoline->RunEntry();
    // The new stack has a null return address above this frame, so there is nothing to return
    // into.
    std::abort();
}

void ITrampoLine::RunEntry() noexcept {
    ContextTrampolineEntry(this);
}

void ContextTrampolineEntry(ITrampoLine* trampoline) noexcept {
    try {
        trampoline->RunBody();
    } catch (...) {
        // Nothing above this frame could handle it: the stack ends here.
        try {
            *StdErrStream() << "Uncaught exception in coroutine: " << CurrentExceptionText() << "\n";
        } catch (...) {
        }
        std::abort();
    }
    // RunBody returned, which its contract forbids.
    std::abort();
}

TMachineContext::TMachineContext(const TMachineContextArgs& args) noexcept {
    const uintptr_t end = reinterpret_cast<uintptr_t>(args.Stack) + args.StackLen;
    // The top is rounded down to 64 bytes; for example, a stack ending at 0x1003F gives a top of
    // 0x10000.
    ui64* top = reinterpret_cast<ui64*>(end & ~uintptr_t(63));
    top[-1] = reinterpret_cast<ui64>(args.TrampoLine);
    top[-2] = reinterpret_cast<ui64>(args.TrampoLine);
    top[-3] = 0;  // null return address: stack walks stop here

    (void)SaveJumpContext(&Buf_);
    Buf_.Words[7] = reinterpret_cast<ui64>(&ContextStartThunk);
    // top - 3 is 8 modulo 16, as right after a call: a top of 0x10000 gives 0xFFE8.
    Buf_.Words[6] = reinterpret_cast<ui64>(top - 3);
    Buf_.Words[1] = 0;

    StackBottom_ = args.Stack;
    StackSize_ = args.StackLen;
    StackTop_ = top;
#if defined(VESKLER_THREAD_SANITIZER)
    TsanFiber_ = __tsan_create_fiber(0);
#endif
}

TMachineContext::~TMachineContext() {
#if defined(VESKLER_THREAD_SANITIZER)
    // Only a context prepared on a stack created a fiber; a thread's own context has a null
    // StackTop_.
    if (StackTop_) {
        __tsan_destroy_fiber(TsanFiber_);
    }
#endif
}

void TMachineContext::SwitchTo(TMachineContext* target) noexcept {
    ui64* globals = ExceptionGlobals();
    // Saves the running context's caught-exception chain and uncaught count, then installs the
    // target's, so neither context sees the other's exceptions.
    std::memcpy(ExceptionState_, globals, sizeof(ExceptionState_));
    std::memcpy(globals, target->ExceptionState_, sizeof(ExceptionState_));
#if defined(VESKLER_FIBER_ANNOTATIONS)
    SwitchedFrom = this;
    // FakeStack_ receives this context's fake stack, to be restored by FinishSwitch when it
    // resumes.
    __sanitizer_start_switch_fiber(&FakeStack_, target->StackBottom_, target->StackSize_);
#endif
#if defined(VESKLER_THREAD_SANITIZER)
    if (!StackTop_) {
        // A thread's own context learns its fiber on its first switch away, so a later switch back
        // can name it.
        TsanFiber_ = __tsan_get_current_fiber();
    }
    // Nothing instrumented may run between this and the switch itself.
    __tsan_switch_to_fiber(target->TsanFiber_, 0);
#endif
    SwitchJumpContext(&Buf_, &target->Buf_);
    // Runs only when some other context resumes this one.
    FinishSwitch(this);
}

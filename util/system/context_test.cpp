/*
 * Tests the jump-context primitives and TMachineContext, mostly through TFiber. TFiber pairs the
 * caller's context with a context on a heap stack that runs a std::function: Resume switches in
 * and Back switches out. Once the body returns, the fiber keeps switching straight back with
 * Finished set. The tests check the value rule of RestoreJumpContext, a million round trips,
 * values kept in callee-saved registers, the starting stack alignment, and that caught and
 * in-flight exceptions stay with their own context. They also check that an escaping exception or
 * a returning body aborts the process.
 */
#include "util/system/context.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace {
    // A context running a function on its own stack, switching with the
    // thread's context. The function must end by switching back for good.
    class TFiber: public ITrampoLine {
    public:
        // Context_ is built from this and Stack_, so it must be declared after Body_ and Stack_,
        // as it is.
        explicit TFiber(std::function<void(TFiber&)> body, size_t stackLen = 256 * 1024)
            : Body_(std::move(body))
            , Stack_(new char[stackLen])
            , Context_(TMachineContextArgs{this, Stack_.get(), stackLen})
        {
        }

        void RunBody() override {
            Body_(*this);
            // RunBody must never return, so every Resume after the body ends comes straight back.
            Finished_ = true;
            for (;;) {
                Back();
            }
        }

        // From the thread's context: run the fiber until it switches back.
        void Resume() { Thread_.SwitchTo(&Context_); }
        // From the fiber: give control back to the thread's context.
        void Back() { Context_.SwitchTo(&Thread_); }

        bool Finished() const { return Finished_; }

    private:
        std::function<void(TFiber&)> Body_;
        std::unique_ptr<char[]> Stack_;
        // Filled in by the first Resume; it is the context of whoever calls Resume.
        TMachineContext Thread_;
        TMachineContext Context_;
        bool Finished_ = false;
    };
}  // namespace

namespace {
    // Saves, then restores once with `value`; gives what the second return saw.
    __attribute__((noinline)) int SaveThenRestore(int value, int* restores) {
        TJumpContext buf;
        // The restore jumps back into this frame while it is still live, which is why both happen
        // inside this one function.
        const int got = SaveJumpContext(&buf);
        // The first return gives 0 and does the one restore. The second return gives the value, or
        // 1 when the value is 0, and falls through.
        if (got == 0) {
            *restores += 1;
            RestoreJumpContext(&buf, value);
        }
        return got;
    }
}  // namespace

TEST(JumpContext, RestoreGivesTheValueAndOneForZero) {
    for (int value : {0, 1, 7, -3}) {
        int restores = 0;
        // For example, 0 comes back as 1 and -3 as -3. A restore count of 1 shows the second
        // return did not restore again.
        EXPECT_EQ(SaveThenRestore(value, &restores), value == 0 ? 1 : value);
        EXPECT_EQ(restores, 1);
    }
}

TEST(MachineContext, MillionPingPongs) {
    // Each round is two switches. The body ends only on the extra Resume after the last round.
    constexpr int Rounds = 1000000;
    int inFiber = 0;
    TFiber fiber([&](TFiber& self) {
        for (int i = 0; i < Rounds; ++i) {
            ++inFiber;
            self.Back();
        }
    });
    for (int i = 0; i < Rounds; ++i) {
        fiber.Resume();
        // ASSERT stops at the first mismatch rather than reporting a million.
        ASSERT_EQ(inFiber, i + 1);
    }
    EXPECT_FALSE(fiber.Finished());
    fiber.Resume();
    EXPECT_TRUE(fiber.Finished());
}

TEST(MachineContext, CalleeSavedValuesSurviveSwitches) {
    // Values live across the switches in whatever registers the compiler picks.
    volatile ui64 seed = 0x9E3779B97F4A7C15ull;
    // Both sides change their values on every round. The same arithmetic is then replayed without
    // switches and the sums must match, so a value lost across a switch shows up as a difference.
    ui64 a = seed, b = a * 3, c = b ^ 0xFF, d = c + 11, e = d * 7, f = e - 5;
    ui64 sum = 0;
    TFiber fiber([&](TFiber& self) {
        ui64 x = seed * 5, y = x + 1, z = y * 9;
        for (int i = 0; i < 100; ++i) {
            x += y;
            y ^= z;
            z += x;
            self.Back();
        }
        sum = x + y + z;
    });
    ui64 expectX = seed * 5, expectY = expectX + 1, expectZ = expectY * 9;
    for (int i = 0; i < 100; ++i) {
        expectX += expectY;
        expectY ^= expectZ;
        expectZ += expectX;
        fiber.Resume();
        a += b;
        b ^= c;
        c += d;
        d ^= e;
        e += f;
    }
    // Lets the fiber leave its loop and store sum.
    fiber.Resume();
    ui64 ra = seed, rb = ra * 3, rc = rb ^ 0xFF, rd = rc + 11, re = rd * 7, rf = re - 5;
    for (int i = 0; i < 100; ++i) {
        ra += rb;
        rb ^= rc;
        rc += rd;
        rd ^= re;
        re += rf;
    }
    EXPECT_EQ(a + b + c + d + e + f, ra + rb + rc + rd + re + rf);
    EXPECT_EQ(sum, expectX + expectY + expectZ);
}

namespace {
    // Overrides RunEntry to observe the stack as the first code of the new context. It switches
    // back and is never resumed.
    struct TEntryProbe: public ITrampoLine {
        void RunBody() override {}

        void RunEntry() noexcept override {
            // The frame address is where rbp was pushed, so it is 16-aligned only if entry saw a
            // stack that was 8 modulo 16.
            Frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
            alignas(16) volatile char local[16] = {};
            LocalAligned = reinterpret_cast<uintptr_t>(local) % 16 == 0;
            Context->SwitchTo(Back);
            std::abort();
        }

        TMachineContext* Context = nullptr;
        TMachineContext* Back = nullptr;
        uintptr_t Frame = 0;
        bool LocalAligned = false;
    };
}  // namespace

TEST(MachineContext, StartsOnTheAlignedTopAsAfterACall) {
    // Ends at different offsets so that the rounding down to 64 bytes is exercised.
    for (size_t len : {size_t(65536), size_t(65536 + 13), size_t(65536 + 63)}) {
        std::unique_ptr<char[]> stack(new char[len + 64]);
        // An end that is not 64-byte aligned starts from the aligned-down top.
        char* base = stack.get();
        TEntryProbe probe;
        TMachineContext thread;
        TMachineContext ctx(TMachineContextArgs{&probe, base, len});
        probe.Context = &ctx;
        probe.Back = &thread;
        const uintptr_t top = (reinterpret_cast<uintptr_t>(base) + len) & ~uintptr_t(63);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx.StackTop()), top);
        // These are the null return address and the trampoline pointer as the constructor laid
        // them out.
        EXPECT_EQ(reinterpret_cast<ui64*>(top)[-3], 0u);
        EXPECT_EQ(reinterpret_cast<ui64*>(top)[-1], reinterpret_cast<ui64>(static_cast<ITrampoLine*>(&probe)));
        // The probe records what it sees and switches back. Both contexts are destroyed with the
        // probe's context still suspended.
        thread.SwitchTo(&ctx);
        // The frame pointer is pushed onto a stack that was 8 modulo 16.
        EXPECT_EQ(probe.Frame % 16, 0u);
        EXPECT_LT(probe.Frame, top);
        EXPECT_TRUE(probe.LocalAligned);
    }
}

TEST(MachineContext, ExceptionsBeingHandledStayWithTheirContext) {
    std::string seenInFiber;
    // The thread is inside its own handler when it first resumes the fiber. The fiber still sees
    // no current exception and none uncaught, then suspends inside its own handler and later
    // rethrows its own exception.
    TFiber fiber([&](TFiber& self) {
        // The thread's caught exception is not ours.
        seenInFiber += std::current_exception() ? "caught;" : "none;";
        seenInFiber += std::to_string(std::uncaught_exceptions()) + ";";
        try {
            throw std::runtime_error("fiber");
        } catch (const std::exception& exc) {
            self.Back();  // suspended inside our own handler
            try {
                throw;
            } catch (const std::runtime_error& again) {
                seenInFiber += again.what();
            }
            self.Back();
        }
        seenInFiber += std::current_exception() ? ";still" : ";none";
    });

    try {
        throw std::logic_error("thread");
    } catch (const std::logic_error&) {
        fiber.Resume();
        // Back in our handler: our exception is the current one again.
        try {
            throw;
        } catch (const std::logic_error& exc) {
            EXPECT_STREQ(exc.what(), "thread");
        }
        // The second resume lets the fiber leave its handler, while the thread's handler keeps its
        // exception.
        fiber.Resume();
        EXPECT_NE(std::current_exception(), nullptr);
    }
    EXPECT_EQ(std::current_exception(), nullptr);
    // The fiber's last check, after its handler has ended, adds none to the string.
    fiber.Resume();
    EXPECT_TRUE(fiber.Finished());
    EXPECT_EQ(seenInFiber, "none;0;fiber;none");
}

TEST(MachineContext, ExceptionInFlightIsNotSeenByTheOtherContext) {
    int uncaughtInFiber = -1;
    int uncaughtBackHere = -1;
    bool fiberCaughtOwn = false;
    TFiber fiber([&](TFiber& self) {
        uncaughtInFiber = std::uncaught_exceptions();
        try {
            throw 42;
        } catch (int v) {
            fiberCaughtOwn = v == 42;
        }
        self.Back();
    });
    // Its destructor runs during unwinding, so the fiber is resumed while the thread has one
    // uncaught exception. The fiber sees 0, throws and catches its own, and on return the count is
    // 1 again.
    struct TSwitchOnUnwind {
        ~TSwitchOnUnwind() {
            Fiber->Resume();  // an exception is in flight here
            *BackHere = std::uncaught_exceptions();
        }
        TFiber* Fiber;
        int* BackHere;
    };
    try {
        TSwitchOnUnwind guard{&fiber, &uncaughtBackHere};
        throw std::runtime_error("in flight");
    } catch (const std::runtime_error& exc) {
        EXPECT_STREQ(exc.what(), "in flight");
    }
    EXPECT_EQ(uncaughtInFiber, 0);
    EXPECT_TRUE(fiberCaughtOwn);
    EXPECT_EQ(uncaughtBackHere, 1);
    // The body returns, so the fiber finishes.
    fiber.Resume();
    EXPECT_TRUE(fiber.Finished());
}

// The pattern matches the line that ContextTrampolineEntry writes to standard error before
// aborting.
TEST(MachineContextDeathTest, EscapingExceptionEndsTheProcess) {
    EXPECT_DEATH(
        {
            TFiber fiber([](TFiber&) { throw std::runtime_error("boom in body"); });
            fiber.Resume();
        },
        "Uncaught exception in coroutine: .*boom in body");
}

namespace {
    struct TReturningBody: public ITrampoLine {
        void RunBody() override {}
    };
}  // namespace

// RunBody returns, so ContextTrampolineEntry aborts; the empty pattern accepts any output.
TEST(MachineContextDeathTest, ReturningBodyAborts) {
    EXPECT_DEATH(
        {
            std::unique_ptr<char[]> stack(new char[65536]);
            TReturningBody body;
            TMachineContext thread;
            TMachineContext ctx(TMachineContextArgs{&body, stack.get(), 65536});
            thread.SwitchTo(&ctx);
        },
        "");
}

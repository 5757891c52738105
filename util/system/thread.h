#pragma once

// TThread: one POSIX thread running a function with an argument, named after
// the program unless told otherwise.
//
//   TThread thread(&Work, &state);
//   thread.Start();
//   ...
//   thread.Join();   // the destructor joins too
//
// A TThread is started at most once; once joined or detached it is dead and
// cannot be started again.

#include <cstddef>

#include "util/generic/ptr.h"
#include "util/generic/string.h"

class TThread {
public:
    using TThreadProc = void* (*)(void* arg);

    // What a new thread runs and how it is made.
    struct TParams {
        TParams(TThreadProc proc, void* data) noexcept : Proc(proc), Data(data) {}

        TParams& SetName(const TString& name) noexcept {
            Name = name;
            return *this;
        }
        // 0 leaves the stack size to the system; without a stack pointer the
        // size is rounded up to a power of two.
        TParams& SetStackSize(size_t size) noexcept {
            StackSize = size;
            return *this;
        }
        // A stack the caller owns; it needs a non-zero StackSize.
        TParams& SetStackPointer(void* stack) noexcept {
            StackPointer = stack;
            return *this;
        }

        TThreadProc Proc;
        void* Data;
        size_t StackSize = 0;
        void* StackPointer = nullptr;
        // Given to prctl(PR_SET_NAME) on the new thread; empty sets no name.
        TString Name;
    };

    // A thread named after the program (ProgramNameInstance), system stack.
    TThread(TThreadProc proc, void* data);
    explicit TThread(const TParams& params);
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    // Joins a running thread, as Join does.
    ~TThread();

    // Starts the thread. Throws kexception for a dead or running thread and
    // TSystemError when the system cannot make the thread; the TThread can
    // then be started again.
    void Start();
    // Waits for a started thread and discards its result; afterwards the
    // TThread is dead. Does nothing when not running or already dead.
    // Throws TSystemError when pthread_join fails, leaving the state as it was.
    void Join();
    // Lets a started thread run on without a joiner; afterwards the TThread is dead.
    void Detach();

    // Started and neither joined nor detached.
    bool Running() const noexcept;

    class TState;

private:
    THolder<TState> State_;
};

// Asks for real-time round-robin scheduling at priority 31 for the calling
// thread. Returns whether the system granted it; a refusal (no privilege)
// leaves the thread running with its policy as it was.
bool SetHighestThreadPriority() noexcept;

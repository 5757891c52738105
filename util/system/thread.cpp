/*
 * Runs a procedure on a POSIX thread described by TThread::TParams. A TThread holds its TState
 * until it is joined or detached. Start hands the parameters to the new thread, which frees them,
 * and takes them back only when pthread_create fails. TAttrs builds thread attributes only when a
 * stack size is set, and destroys them however Start exits. After Join or Detach the state is
 * gone: Start then throws, and Join and Detach return at once.
 */
#include "util/system/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <bit>

#include "util/generic/exception.h"
#include "util/system/execpath.h"

namespace {
    constexpr TStringBuf ThreadFile = "util/system/thread";

    void* ThreadProc(void* arg) {
        // The new thread owns its parameters from here on.
        THolder<TThread::TParams> params(static_cast<TThread::TParams*>(arg));
        if (!params->Name.empty()) {
            // The kernel keeps the first 15 bytes.
            prctl(PR_SET_NAME, params->Name.c_str(), 0, 0, 0);
        }
        // The holder frees the parameters after Proc returns, and Proc's result becomes the
        // thread's.
        return params->Proc(params->Data);
    }

    // Releases thread attributes on every way out of Start.
    class TAttrs {
    public:
        TAttrs() = default;
        TAttrs(const TAttrs&) = delete;
        TAttrs& operator=(const TAttrs&) = delete;
        ~TAttrs() {
            if (Inited_) {
                pthread_attr_destroy(&Attr_);
            }
        }

        // Null when the system defaults apply.
        pthread_attr_t* Prepare(const TThread::TParams& params) {
            // A zero size means defaults, and a stack pointer without a size is ignored.
            if (!params.StackSize) {
                return nullptr;
            }
            if (const int error = pthread_attr_init(&Attr_)) {
                throw TThrowLocation{ThreadFile, 233} + TSystemError(error) << "failed to create thread";
            }
            // Set before the stack call, so a failure there still destroys the attributes.
            Inited_ = true;
            // A caller's stack is used at its given size. Otherwise the size is rounded up to a
            // power of two, as 100000 to 131072.
            const int error = params.StackPointer
                                  ? pthread_attr_setstack(&Attr_, params.StackPointer, params.StackSize)
                                  : pthread_attr_setstacksize(&Attr_, std::bit_ceil(params.StackSize));
            if (error) {
                throw TThrowLocation{ThreadFile, 233} + TSystemError(error) << "failed to create thread";
            }
            return &Attr_;
        }

    private:
        pthread_attr_t Attr_;
        bool Inited_ = false;
    };
}  // namespace

class TThread::TState {
public:
    explicit TState(const TParams& params) : Params(MakeHolder<TParams>(params)) {}

    // Held until the thread starts; the thread frees them itself.
    THolder<TParams> Params;
    // Stays 0 until Start succeeds; Running, Join and Detach take 0 as not started.
    pthread_t Handle = 0;
};

// By default the thread is named after ProgramNameInstance().
TThread::TThread(TThreadProc proc, void* data)
    : TThread(TParams(proc, data).SetName(ProgramNameInstance())) {}

TThread::TThread(const TParams& params) : State_(MakeHolder<TState>(params)) {}

// Waits for a started thread to end before the object goes.
TThread::~TThread() {
    Join();
}

void TThread::Start() {
    if (!State_) {
        throw TThrowLocation{ThreadFile, 260} + kexception() << "can not start dead thread";
    }
    if (State_->Handle) {
        throw TThrowLocation{ThreadFile, 266} + kexception() << "can not start running thread";
    }
    TAttrs attrs;
    pthread_attr_t* attr = attrs.Prepare(*State_->Params);
    // Ownership passes before the call, because the new thread may run and free the parameters
    // before pthread_create returns.
    TParams* params = State_->Params.release();
    const int error = pthread_create(&State_->Handle, attr, &ThreadProc, params);
    if (error) {
        // No thread took the parameters, so they go back into the state and Start may be tried
        // again.
        State_->Handle = 0;
        State_->Params.reset(params);
        throw TThrowLocation{ThreadFile, 233} + TSystemError(error) << "failed to create thread";
    }
}

void TThread::Join() {
    if (!State_ || !State_->Handle) {
        return;
    }
    if (const int error = pthread_join(State_->Handle, nullptr)) {
        throw TThrowLocation{ThreadFile, 198} + TSystemError(error) << "can not join thread";
    }
    // Dropping the state makes a later Join or Detach return at once and makes Start throw.
    State_.reset();
}

void TThread::Detach() {
    if (!State_ || !State_->Handle) {
        return;
    }
    if (const int error = pthread_detach(State_->Handle)) {
        throw TThrowLocation{ThreadFile, 204} + TSystemError(error) << "can not detach thread";
    }
    State_.reset();
}

bool TThread::Running() const noexcept {
    return State_ && State_->Handle;
}

bool SetHighestThreadPriority() noexcept {
    sched_param param{};
    // Priority 31 under round-robin real-time scheduling. The result is false when the system
    // refuses it, as for a caller without the privilege.
    param.sched_priority = 31;
    return pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
}

/*
 * Implements the system factory: each TPoolThread wraps at most one TThread whose function calls
 * the body's DoExecute.
 */
#include "util/thread/factory.h"

#include "util/generic/singleton.h"

namespace {
    void* PoolThreadProc(void* body) {
        static_cast<IThreadFactory::IThreadAble*>(body)->DoExecute();
        return nullptr;
    }
}  // namespace

TSystemThreadFactory::TPoolThread::~TPoolThread() {
    if (Thread_) {
        // Detach leaves the TThread dead, so its destructor does not wait.
        Thread_->Detach();
    }
}

void TSystemThreadFactory::TPoolThread::Run(IThreadAble* body) {
    // Assigning replaces the held TThread, and destroying the old one joins it before the new one
    // starts.
    Thread_ = MakeHolder<TThread>(&PoolThreadProc, body);
    Thread_->Start();
}

void TSystemThreadFactory::TPoolThread::Join() {
    if (Thread_) {
        Thread_->Join();
        // Dropping the thread means a second Join, or the destructor, finds nothing.
        Thread_.reset();
    }
}

IThreadFactory* SystemThreadFactoryInstance() {
    return Singleton<TSystemThreadFactory>();
}

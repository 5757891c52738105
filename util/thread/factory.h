#pragma once

// IThreadFactory: where long-lived workers get their threads.
//
//   THolder<IThreadFactory::IThread> thread(SystemThreadFactoryInstance()->Create());
//   thread->Run(&worker);   // worker.DoExecute() runs on the new thread
//   ...
//   thread->Join();

#include "util/generic/ptr.h"
#include "util/system/thread.h"

class IThreadFactory {
public:
    // The body of a thread.
    class IThreadAble {
    public:
        virtual ~IThreadAble() = default;
        // Runs on the new thread.
        virtual void DoExecute() = 0;
    };

    // One thread of the factory, owned by whoever asked for it.
    class IThread {
    public:
        virtual ~IThread() = default;
        // Starts a thread that runs body->DoExecute(); body must outlive it.
        virtual void Run(IThreadAble* body) = 0;
        // Waits for the thread started by Run.
        virtual void Join() = 0;
    };

    virtual ~IThreadFactory() = default;
    // A new thread object, not yet running; the caller owns it.
    virtual IThread* Create() = 0;
};

// The factory of plain system threads, named after the program.
class TSystemThreadFactory: public IThreadFactory {
public:
    // Holds at most one TThread. Destroying it without Join leaves the thread
    // running on its own.
    class TPoolThread: public IThreadFactory::IThread {
    public:
        TPoolThread() = default;
        ~TPoolThread() override;
        // A thread started by an earlier Run is joined before the new one starts.
        void Run(IThreadAble* body) override;
        void Join() override;

    private:
        THolder<TThread> Thread_;
    };

    IThread* Create() override { return new TPoolThread(); }
};

// The process-wide factory, built on first use.
IThreadFactory* SystemThreadFactoryInstance();

#include "library/cpp/kiv/job_queue.h"

#include <pthread.h>

#include "library/cpp/coroutine/engine/impl.h"
#include "library/cpp/kiv/pipequeue.h"
#include "util/generic/exception.h"
#include "util/generic/ptr.h"
#include "util/generic/singleton.h"
#include "util/generic/vector.h"
#include "util/stream/debug.h"
#include "util/system/spinlock.h"
#include "util/system/thread.h"
#include "util/thread/factory.h"

namespace NKiv {
    namespace {
        // A job may run a TLS handshake, whose certificate checks take more
        // stack than a small coroutine has.
        constexpr ui32 JobStackSize = 128 << 10;
        constexpr size_t WorkerCount = 2;

        // One worker thread. It is also a job of its own: run on its worker,
        // it cancels every coroutine there, which stops the worker.
        class alignas(64) TExecThread: public IThreadFactory::IThreadAble, public IJob {
        public:
            TExecThread() : Thread_(SystemThreadFactoryInstance()->Create()) { Thread_->Run(this); }

            ~TExecThread() override {
                Queue_.Push(this);
                Thread_->Join();
                // A job queued after the stop is neither run nor deleted.
            }

            void Push(IJob* job) { Queue_.Push(job); }

        private:
            void DoExecute() override {
                // Without the privilege the worker keeps the default policy.
                SetHighestThreadPriority();
                TContExecutor executor(JobStackSize, DefaultPoller(), nullptr, nullptr, EStackGuard::Canary,
                                      // One job after another reuses resident stacks.
                                      NCoro::NStack::ResidentPool(JobStackSize));
                executor.Execute(&SysMain, this);
            }

            void Run(TCont* cont) override { cont->Executor()->CancelAll(); }

            static void SysMain(TCont* cont, void* arg) {
                TExecThread* self = static_cast<TExecThread*>(arg);
                IJob* job = nullptr;
                while (self->Queue_.Pop(cont, job)) {
                    cont->Executor()->Create(&RunJob, job, "job");
                }
            }

            static void RunJob(TCont* cont, void* arg) {
                try {
                    static_cast<IJob*>(arg)->RunJob(cont);
                } catch (...) {
                    IOutputStream& debug = *DebugOutputStream();
                    debug << "run " << CurrentExceptionText() << "\n";
                    debug.Flush();
                }
            }

            TOneConsumerPipeQueue<IJob> Queue_;
            THolder<IThreadFactory::IThread> Thread_;
        };

        class TJobScatter: public IJobQueue {
        public:
            TJobScatter() {
                for (size_t i = 0; i < WorkerCount; ++i) {
                    Workers_.push_back(MakeHolder<TExecThread>());
                }
            }

            ~TJobScatter() override {
                while (!Workers_.empty()) {
                    Workers_.pop_back();
                }
            }

            void ScheduleJob(IJob* job) override {
                const ui64 thread = static_cast<ui64>(pthread_self());
                Workers_[IntHash64(thread) % Workers_.size()]->Push(job);
            }

        private:
            TVector<THolder<TExecThread>> Workers_;
        };
    }  // namespace

    IJobQueue* JobQueue() {
        return Singleton<TJobScatter>();
    }
}  // namespace NKiv

/*
 * One worker thread resolves names for blocked callers. A caller builds a task on its own stack,
 * puts a pointer to it on a lock-free queue, wakes the worker through an auto-reset event and
 * waits on the task's manual-reset event until the worker stores an address or an exception. The
 * worker is created as a Singleton on the first call. At teardown the destructor sets
 * ResolverGone, queues a null stop mark, joins the worker, then signals any task left in the queue
 * so its waiter throws "resolver down".
 */
#include "library/cpp/dns/thread.h"

#include <netdb.h>

#include <atomic>
#include <exception>
#include <optional>

#include "library/cpp/lockfree/queue.h"
#include "util/generic/singleton.h"
#include "util/system/event.h"
#include "util/thread/factory.h"

namespace NDns {
    namespace {
        // One resolution asked of the resolver thread; lives on the waiting caller's stack.
        struct TTask {
            TTask(const TString& host, ui16 port) : Host(host), Port(port) {}

            const TString Host;
            const ui16 Port;
            // Manual reset: a Signal that comes before the waiter reaches WaitUntil still lets the
            // wait return.
            TEvent Done{TEvent::ResetManual};
            // An empty Addr with no Error means no one resolved the task.
            std::optional<TNetworkAddress> Addr;
            std::exception_ptr Error;
        };

        // Set once the resolver is torn down at exit; later callers are turned
        // away instead of waiting for a thread that is gone.
        std::atomic<bool> ResolverGone{false};

        [[noreturn]] void ThrowResolverDown() {
            // EAI_AGAIN marks this as a temporary resolution failure.
            throw TThrowLocation("library/cpp/dns/thread", 28) + TNetworkResolutionError(EAI_AGAIN) << ": resolver down";
        }

        class TThreadedResolver: public IThreadFactory::IThreadAble {
        public:
            // The worker starts at once and runs DoExecute on this object.
            TThreadedResolver() {
                Worker_.reset(SystemThreadFactoryInstance()->Create());
                Worker_->Run(this);
            }

            ~TThreadedResolver() override {
                // The flag is set first so that callers arriving from now on throw instead of
                // queueing.
                ResolverGone.store(true, std::memory_order_seq_cst);
                Enqueue(nullptr);
                Worker_->Join();
                // Waiters of tasks nobody took find neither an address nor an error.
                TTask* task = nullptr;
                // After the join nothing else takes tasks; null stop marks are skipped, and real
                // tasks are woken with neither result set.
                while (Queue_.Dequeue(&task)) {
                    if (task) {
                        task->Done.Signal();
                    }
                }
            }

            void Enqueue(TTask* task) {
                Queue_.Enqueue(task);
                // Wake_ resets itself, so a Signal sent while the worker is busy makes its next
                // wait return at once and the loop checks the queue again.
                Wake_.Signal();
            }

        private:
            void DoExecute() override {
                for (;;) {
                    TTask* task = nullptr;
                    if (!Queue_.Dequeue(&task)) {
                        // Sleeps only when the queue is empty; continue re-checks, because a
                        // wake-up does not guarantee a task.
                        Wake_.WaitUntil(TEvent::NoDeadline);
                        continue;
                    }
                    if (!task) {
                        // The stop mark stays for any other worker.
                        Enqueue(nullptr);
                        return;
                    }
                    try {
                        // Building the TNetworkAddress performs the resolution; an exception is
                        // kept so the caller rethrows it in its own thread.
                        task->Addr.emplace(task->Host, task->Port);
                    } catch (...) {
                        task->Error = std::current_exception();
                    }
                    // Signal comes last: once the waiter wakes, the task's stack frame may be
                    // gone, so the worker must not touch it afterwards.
                    task->Done.Signal();
                }
            }

            TLockFreeQueue<TTask*> Queue_;
            TEvent Wake_{TEvent::ResetAuto};
            THolder<IThreadFactory::IThread> Worker_;
        };
    }  // namespace

    TNetworkAddress ResolveInResolverThread(const TString& host, ui16 port) {
        // After teardown, callers fail at once instead of queueing a task no one would take.
        if (ResolverGone.load(std::memory_order_seq_cst)) {
            ThrowResolverDown();
        }
        TTask task(host, port);
        Singleton<TThreadedResolver>()->Enqueue(&task);
        // Returns only after the worker or the destructor signals this task.
        task.Done.WaitUntil(TEvent::NoDeadline);
        if (task.Error) {
            std::rethrow_exception(task.Error);
        }
        if (!task.Addr) {
            ThrowResolverDown();
        }
        return *task.Addr;
    }
}  // namespace NDns

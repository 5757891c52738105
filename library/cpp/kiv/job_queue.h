#pragma once

// The job queue: short units of work run as coroutines on two worker threads,
// each with its own coroutine executor.
//
//   class TFetch: public NKiv::IJob {
//       void Run(TCont* cont) override { ... ContReadVectorD(cont, ...) ... }
//   };
//   NKiv::JobQueue()->ScheduleJob(&fetch);

class TCont;

namespace NKiv {
    // A unit of work; it decides about its own lifetime: the queue never deletes
    // a job it has run.
    class IJob {
    public:
        virtual ~IJob() = default;
        // Runs on its own coroutine `cont` of a worker. Exceptions are written to
        // the debug stream as "run " + their text and swallowed.
        virtual void Run(TCont* cont) = 0;
        // The same operation under its other name; override Run.
        void RunJob(TCont* cont) { Run(cont); }
    };

    class IJobQueue {
    public:
        // Queues `job` on a worker; never blocks. All jobs of one thread go to
        // the same worker and start in the order they were scheduled.
        virtual void ScheduleJob(IJob* job) = 0;
        virtual ~IJobQueue() = default;
    };

    // The process-wide queue, started on first use and stopped at exit.
    IJobQueue* JobQueue();
}  // namespace NKiv

/*
 * Runs each TIOService on a thread of its own. The executor holds a work guard so that Run does
 * not return for lack of work, and teardown drops the guard, aborts the loop and joins the thread.
 * TIOServiceExecutors builds a pool and destroys it newest first.
 */
#include "library/cpp/kiv/asio/executor.h"

#include <sys/prctl.h>

#include "library/cpp/kiv/asio/io_service_impl.h"

namespace NAsio {
    TIOServiceExecutor::TIOServiceExecutor()
        : Work_(MakeHolder<TIOService::TWorkGuard>(Service_))
        , Thread_(SystemThreadFactoryInstance()->Create()) {
        Thread_->Run(this);
    }

    TIOServiceExecutor::~TIOServiceExecutor() {
        if (Work_) {
            Work_.reset();
            // Dropping the guard alone is not enough, since registered descriptors or timer waits
            // still keep Run looping.
            Service_.Abort();
            Thread_->Join();
        }
    }

    void TIOServiceExecutor::DoExecute() {
        prctl(PR_SET_NAME, "KivAsioExecutor", 0, 0, 0);
        Service_.Run();
    }

    TIOServiceExecutors::TIOServiceExecutors(size_t count) {
        Executors_.reserve(count);
        try {
            for (size_t i = 0; i < count; ++i) {
                Executors_.push_back(MakeHolder<TIOServiceExecutor>());
            }
        } catch (...) {
            // If one executor fails to start, those already made are stopped newest first before
            // the exception goes on.
            while (!Executors_.empty()) {
                Executors_.pop_back();
            }
            throw;
        }
    }

    TIOServiceExecutors::~TIOServiceExecutors() {
        while (!Executors_.empty()) {
            Executors_.pop_back();
        }
    }
}  // namespace NAsio

#pragma once

// The debug stream: standard error when the environment variable "DBGOUT"
// is set, otherwise the null stream. Libraries report the failures they
// swallow there.
//
//   *DebugOutputStream() << "ignore exc.: " << CurrentExceptionText() << "\n";

#include "util/stream/output.h"
#include "util/system/types.h"

// Passes writes and flushes on to the slave and drops the slave's failures:
// a diagnostic must never turn into an error of the code that reports it.
class TErrorSwallowingOutput: public IOutputStream {
public:
    explicit TErrorSwallowingOutput(IOutputStream* slave) noexcept : Slave_(slave) {}

protected:
    void DoWrite(const void* buf, size_t len) override;
    void DoFlush() override;

private:
    IOutputStream* Slave_;
};

struct TDebugOutput {
    IOutputStream* Out;
    // "DBGOUT" as a number; 0 when unset or when it is not a number.
    i32 Level;
};

// Reads "DBGOUT" once, on first use; destroyed at exit with priority 8.
TDebugOutput* DebugOutputInstance();
IOutputStream* DebugOutputStream();

#pragma once

// The process's standard output and standard error as output streams.
//
//   *StdErrStream() << "accept failed: " << text << "\n";

#include <cstdio>

#include "util/stream/output.h"

// Writes through a C stdio stream: one fwrite per write, so concurrent writers
// rely on the C library's own stream lock. Failures throw TSystemError.
class TStdOutput: public IOutputStream {
public:
    explicit TStdOutput(FILE* file) noexcept : F_(file) {}

protected:
    void DoWrite(const void* buf, size_t len) override;
    void DoFlush() override;

private:
    FILE* F_;
};

// The pair behind StdIOStreamsInstance; it owns neither C stream.
struct TStdIOStreams {
    struct TStdOut: public TStdOutput {
        TStdOut() noexcept : TStdOutput(stdout) {}
    };
    struct TStdErr: public TStdOutput {
        TStdErr() noexcept : TStdOutput(stderr) {}
    };

    TStdOut Out;
    TStdErr Err;
};

// Built on first use; destroyed at exit with priority 4 without flushing.
TStdIOStreams* StdIOStreamsInstance();
IOutputStream* StdOutStream();
IOutputStream* StdErrStream();

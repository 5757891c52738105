/*
 * Implements TStdOutput over C stdio, turning a short fwrite or a failed fflush into TSystemError.
 * It also hands out the standard output and error streams from one singleton.
 */
#include "util/stream/std.h"

#include "util/generic/exception.h"
#include "util/generic/singleton.h"

void TStdOutput::DoWrite(const void* buf, size_t len) {
    // fwrite counting single bytes returns how many went through, and any shortfall counts as
    // failure.
    if (std::fwrite(buf, 1, len, F_) != len) {
        throw TThrowLocation("util/stream/output", 394) + TSystemError() << "write failed";
    }
}

void TStdOutput::DoFlush() {
    if (std::fflush(F_) != 0) {
        throw TThrowLocation("util/stream/output", 400) + TSystemError() << "fflush failed";
    }
}

TStdIOStreams* StdIOStreamsInstance() {
    return Singleton<TStdIOStreams, 4>();
}

IOutputStream* StdOutStream() {
    return &StdIOStreamsInstance()->Out;
}

IOutputStream* StdErrStream() {
    return &StdIOStreamsInstance()->Err;
}

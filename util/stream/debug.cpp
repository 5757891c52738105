/*
 * Builds the process-wide debug stream once: the holder reads "DBGOUT" and, when it is set, points
 * the record at standard error through a wrapper that drops write and flush failures; otherwise
 * the record keeps the null stream. DebugOutputStream returns whatever stream the record holds.
 */
#include "util/stream/debug.h"

#include <cstdlib>
#include <cstring>

#include "util/generic/exception.h"
#include "util/generic/singleton.h"
#include "util/stream/null.h"
#include "util/stream/std.h"
#include "util/string/cast.h"

namespace {
    struct TDebugOutputHolder {
        TDebugOutputHolder()
            : Value(std::getenv("DBGOUT"))
            , Swallowing(Value ? StdErrStream() : nullptr)
            , Record{static_cast<TNullOutput*>(NullIOInstance()), 0} {
            if (!Value) {
                return;
            }
            // Swallowing is declared before Record, so it is already constructed here, and it
            // wraps standard error only because Value is set.
            Record.Out = &Swallowing;
            try {
                Record.Level = ParseSigned(Value, std::strlen(Value));
            } catch (const TFromStringException&) {
                // Any value turns the stream on; only a number sets a level.
                Record.Level = 0;
            }
        }

        const char* Value;
        TErrorSwallowingOutput Swallowing;
        TDebugOutput Record;
    };
}  // namespace

void TErrorSwallowingOutput::DoWrite(const void* buf, size_t len) {
    try {
        Slave_->Write(buf, len);
    } catch (...) {
    }
}

void TErrorSwallowingOutput::DoFlush() {
    try {
        Slave_->Flush();
    } catch (...) {
    }
}

TDebugOutput* DebugOutputInstance() {
    return &Singleton<TDebugOutputHolder, 8>()->Record;
}

IOutputStream* DebugOutputStream() {
    return DebugOutputInstance()->Out;
}

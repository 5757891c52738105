/*
 * Holds the tcp2 settings in one process-wide record and sets them by name from text. Each field
 * is parsed by its kind: duration, unsigned, signed or boolean. An unknown name leaves the record
 * as it was and returns false.
 */
#include "library/cpp/kiv/tcp2/options.h"

#include "util/datetime/parser.h"
#include "util/string/cast.h"

namespace NKivTcp2 {
    // A function-local static, made on the first call; SetTcp2Option writes into this same record.
    TOptions& Options() noexcept {
        static TOptions options;
        return options;
    }

    bool SetTcp2Option(TStringBuf name, TStringBuf value) {
        TOptions& o = Options();
        const char* text = value.data();
        const size_t len = value.size();
        if (name == "ConnectTimeout") {
            o.ConnectTimeout = ParseDuration(text, len);
        } else if (name == "InputBufferSize") {
            o.InputBufferSize = ParseUnsigned(text, len, ~ui64(0));
        } else if (name == "AsioClientThreads") {
            o.AsioClientThreads = ParseUnsigned(text, len, ~ui64(0));
        } else if (name == "AsioServerThreads") {
            o.AsioServerThreads = ParseUnsigned(text, len, ~ui64(0));
        } else if (name == "Backlog") {
            // Backlog is the only option parsed as signed.
            o.Backlog = ParseSigned(text, len);
        } else if (name == "ClientUseDirectWrite") {
            o.ClientUseDirectWrite = ParseBool(text, len);
        } else if (name == "ServerUseDirectWrite") {
            o.ServerUseDirectWrite = ParseBool(text, len);
        } else if (name == "ServerInputDeadline") {
            o.ServerInputDeadline = ParseDuration(text, len);
        } else if (name == "ServerOutputDeadline") {
            o.ServerOutputDeadline = ParseDuration(text, len);
        } else {
            return false;
        }
        return true;
    }
}  // namespace NKivTcp2

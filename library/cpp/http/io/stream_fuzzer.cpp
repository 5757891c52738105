// THttpInput on any bytes: it never crashes, and a stream that hands over
// everything at once and one that hands over a few bytes per read give the
// same body, or the same failure.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "library/cpp/http/io/stream.h"
#include "util/stream/testing/scripted_input.h"

namespace {
    std::string Read(const std::string& bytes, size_t step) {
        TScriptedInput slave(bytes, step);
        std::string result;
        try {
            THttpInput http(&slave);
            char buf[4096];
            while (const size_t n = http.Read(buf, sizeof(buf))) {
                result.append(buf, n);
            }
            result += "\n-- end";
        } catch (const std::exception& exc) {
            // How much of the body came out before the failure depends on the reads.
            result = "-- ";
            result += exc.what();
        }
        return result;
    }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t step = 1 + (size ? data[size / 2] % 13 : 0);
    const std::string whole = Read(bytes, bytes.size() + 1);
    const std::string split = Read(bytes, step);
    if (whole != split) {
        // The ends say which failure each read met.
        const auto tail = [](const std::string& s) { return s.substr(s.size() > 200 ? s.size() - 200 : 0); };
        fprintf(stderr, "whole and split (%zu bytes a read) reads differ on %zu bytes\nwhole: %s\nsplit: %s\n", step, size,
                tail(whole).c_str(), tail(split).c_str());
        abort();
    }
    return 0;
}

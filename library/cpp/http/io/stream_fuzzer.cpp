// THttpInput on any bytes, read as requests and as responses (to HEAD when
// the last byte is odd): it never
// crashes, and a stream that hands over everything at once and one that hands
// over a few bytes per read give the same body, or the same failure; so does a
// memory input read through its own storage. Messages read one after another
// from a memory input and from a connection input over a few bytes per read
// are the same messages.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "library/cpp/http/io/stream.h"
#include "util/stream/mem.h"
#include "util/stream/testing/scripted_input.h"

namespace {
    // One message's body and end, or its failure.
    std::string ReadOne(IInputStream& slave, EHttpMessage type, bool answersHead) {
        std::string result;
        try {
            THttpInput http(&slave, type, answersHead);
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

    std::string Read(const std::string& bytes, size_t step, EHttpMessage type, bool answersHead) {
        TScriptedInput slave(bytes, step);
        return ReadOne(slave, type, answersHead);
    }

    // Up to eight messages, until a failure or the end of the slave between two.
    std::string ReadMessages(IInputStream& slave, EHttpMessage type, bool answersHead) {
        std::string result;
        for (int i = 0; i < 8; ++i) {
            const std::string one = ReadOne(slave, type, answersHead);
            if (i > 0 && one.find("Failed to get first line") != std::string::npos) {
                break;
            }
            result += one;
            if (one.starts_with("-- ")) {
                break;
            }
        }
        return result;
    }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t step = 1 + (size ? data[size / 2] % 13 : 0);
    for (const EHttpMessage type : {EHttpMessage::Request, EHttpMessage::Response}) {
        const bool head = type == EHttpMessage::Response && size && (data[size - 1] & 1);
        const std::string whole = Read(bytes, bytes.size() + 1, type, head);
        const std::string split = Read(bytes, step, type, head);
        TMemoryInput memory(bytes.data(), bytes.size());
        const std::string lent = ReadOne(memory, type, head);
        if (whole != split || whole != lent) {
            // The ends say which failure each read met.
            const auto tail = [](const std::string& s) { return s.substr(s.size() > 200 ? s.size() - 200 : 0); };
            fprintf(stderr, "whole, split (%zu bytes a read) and lent reads differ on %zu bytes\nwhole: %s\nsplit: %s\nlent: %s\n",
                    step, size, tail(whole).c_str(), tail(split).c_str(), tail(lent).c_str());
            abort();
        }
        TMemoryInput again(bytes.data(), bytes.size());
        const std::string lentMessages = ReadMessages(again, type, head);
        TScriptedInput socket(bytes, step);
        THttpConnectionInput conn(&socket, 16 + step);
        const std::string connMessages = ReadMessages(conn, type, head);
        if (lentMessages != connMessages) {
            fprintf(stderr, "messages read from memory and from a connection differ on %zu bytes\nmemory: %s\nconnection: %s\n",
                    size, lentMessages.c_str(), connMessages.c_str());
            abort();
        }
    }
    return 0;
}

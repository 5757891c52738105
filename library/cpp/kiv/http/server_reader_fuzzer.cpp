// A server connection's reading on any byte stream, without sockets: it never
// crashes, and the stream given whole and given in pieces (cut where its own
// bytes say, and paused between requests where they say) yields the same
// requests in the same order, each once, with the same closing decisions and
// the same failure.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "library/cpp/kiv/http/server_reader.h"
#include "util/generic/exception.h"

namespace {
    struct TOutcome {
        // Per request: its number, first line, decoded body and whether it closes.
        std::vector<std::string> Requests;
        std::string End;

        bool operator==(const TOutcome&) const = default;
    };

    // `pauses`: after which requests with bytes after them the reader is
    // told to stop (the rest is fed again at once).
    TOutcome Read(TStringBuf text, const std::vector<size_t>& cuts, const std::vector<bool>& pauses = {}) {
        TOutcome out;
        NKiv::NHttp::TRequestReader reader(3);
        size_t at = 0;
        size_t next = 0;
        size_t asked = 0;
        const auto more = [&] {
            const size_t i = asked++;
            return i >= pauses.size() || !pauses[i];
        };
        try {
            while (at < text.size()) {
                size_t end = text.size();
                if (next < cuts.size() && at + cuts[next] < end) {
                    end = at + cuts[next];
                }
                ++next;
                auto state = NKiv::NHttp::TRequestReader::EState::Paused;
                while (state == NKiv::NHttp::TRequestReader::EState::Paused) {
                    size_t used = end - at;
                    state = reader.Feed(text.data() + at, end - at, 0, [&](THolder<THttpPushParser> parser, bool close) {
                        out.Requests.push_back(std::to_string(out.Requests.size()) + "|" + parser->FirstLine().c_str() +
                                               "|" + std::string(parser->DecodedContent().View()) + "|" +
                                               (close ? "close" : "keep"));
                    }, more, &used);
                    at += used;
                }
                at = end;
                if (state == NKiv::NHttp::TRequestReader::EState::Closing) {
                    out.End = "closing";
                    return out;
                }
                out.End = state == NKiv::NHttp::TRequestReader::EState::Idle ? "idle" : "partial";
            }
        } catch (const std::exception& e) {
            out.End = std::string("error ") + e.what();
        }
        return out;
    }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const TStringBuf text(reinterpret_cast<const char*>(data), size);
    std::vector<size_t> cuts;
    for (size_t i = 0; i < size && cuts.size() < 64; i += 7) {
        cuts.push_back(1 + data[i] % 31);
    }
    std::vector<bool> pauses;
    for (size_t i = 3; i < size && pauses.size() < 64; i += 5) {
        pauses.push_back(data[i] & 1);
    }
    const TOutcome whole = Read(text, {});
    const TOutcome split = Read(text, cuts, pauses);
    if (!(whole == split)) {
        fprintf(stderr, "whole and split streams differ on %zu bytes: %zu/%zu requests, %s / %s\n", size,
                whole.Requests.size(), split.Requests.size(), whole.End.c_str(), split.End.c_str());
        abort();
    }
    return 0;
}

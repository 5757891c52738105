// The push parser on any bytes: it never crashes, and the message pushed
// whole and pushed in pieces (cut where the input's own bytes say) gives the
// same result, failures included. A response whose last byte is odd answers HEAD.

#include <cstdio>
#include <cstdlib>

#include "library/cpp/http/push_parser/testing/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const TStringBuf text(reinterpret_cast<const char*>(data), size);
    const auto type = text.StartsWith("HTTP/") ? THttpPushParser::Response : THttpPushParser::Request;
    const bool noBody = type == THttpPushParser::Response && (data[size - 1] & 1);

    // Cut points from the bytes themselves, so the seed files need no header.
    TVector<size_t> cuts;
    size_t at = 0;
    for (size_t i = 0; i < size && cuts.size() < 64; i += 7) {
        at += 1 + data[i] % 31;
        cuts.push_back(at);
    }
    const auto whole = NHttpParserTesting::ParseInPieces(type, text, {}, noBody);
    const auto split = NHttpParserTesting::ParseInPieces(type, text, cuts, noBody);
    if (!(whole == split)) {
        fprintf(stderr, "whole and split pushes differ on %zu bytes\n", size);
        abort();
    }

    THttpPushParser parser(type, true, true, true, noBody);
    try {
        if (!parser.Parse(text.data(), text.size())) {
            parser.FinishAtEof();
        }
        parser.DecodeBody();
    } catch (const std::exception&) {
    }
    return 0;
}

#pragma once

// Runs the push parser over a text pushed in pieces and records what it made
// of it, so that tests and the fuzz target can compare pushes cut differently.

#include <algorithm>
#include <ostream>

#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/push_parser/http_parser.h"
#include "util/generic/exception.h"
#include "util/generic/vector.h"

namespace NHttpParserTesting {
    struct TOutcome {
        // "done": Parse returned true; "eof": FinishAtEof completed it;
        // "open": neither (FinishAtEof threw and no error was expected).
        TString Complete = {};
        TString Content = {};
        ui32 Status = 0;
        bool KeepAlive = false;
        // Bytes after the message, the unpushed rest included.
        ui64 Extra = 0;
        // "name=value;" for each field.
        TString Headers = {};
        // The sorted accepted encodings, each followed by ";".
        TString Encodings = {};
        // The failure text; empty when none.
        TString Error = {};

        bool operator==(const TOutcome& other) const = default;
    };

    inline std::ostream& operator<<(std::ostream& out, const TOutcome& o) {
        return out << "{" << o.Complete << ", content " << o.Content.size() << " bytes, status " << o.Status
                   << ", keep-alive " << o.KeepAlive << ", extra " << o.Extra << ", headers " << o.Headers
                   << ", encodings " << o.Encodings << ", error " << o.Error << "}";
    }

    // Pushes text cut at the given ascending offsets; at the end of the text
    // without completion calls FinishAtEof. A message that stays open and
    // whose FinishAtEof throws gives "incompleted http response" as Error.
    // noBody: the message answers a HEAD request.
    inline TOutcome ParseInPieces(THttpPushParser::EMessageType type, TStringBuf text, const TVector<size_t>& cuts,
                                  bool noBody = false) {
        TOutcome outcome;
        THttpPushParser parser(type, true, true, true, noBody);
        try {
            size_t begin = 0;
            bool done = false;
            for (size_t i = 0; i <= cuts.size() && !done; ++i) {
                const size_t end = i < cuts.size() ? std::min(cuts[i], text.size()) : text.size();
                if (end < begin) {
                    continue;
                }
                done = parser.Parse(text.data() + begin, end - begin);
                if (done) {
                    outcome.Complete = "done";
                    outcome.Extra = parser.ExtraDataSize() + (text.size() - end);
                }
                begin = end;
            }
            if (!done) {
                try {
                    parser.FinishAtEof();
                    outcome.Complete = "eof";
                } catch (const THttpException&) {
                    outcome.Complete = "open";
                    throw;
                }
            }
        } catch (const std::exception& exc) {
            outcome.Error = exc.what();
        }
        outcome.Content = parser.Content();
        outcome.Status = parser.StatusCode();
        outcome.KeepAlive = parser.IsKeepAlive();
        for (const THttpHeaderField& field : parser.Headers()) {
            outcome.Headers += field.Name().View();
            outcome.Headers += "=";
            outcome.Headers += field.Value().View();
            outcome.Headers += ";";
        }
        TVector<TString> encodings(parser.AcceptedEncodings().begin(), parser.AcceptedEncodings().end());
        std::sort(encodings.begin(), encodings.end(),
                  [](const TString& a, const TString& b) { return a.View() < b.View(); });
        for (const TString& encoding : encodings) {
            outcome.Encodings += encoding.View();
            outcome.Encodings += ";";
        }
        return outcome;
    }
}  // namespace NHttpParserTesting

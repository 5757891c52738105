#include "library/cpp/kiv/https/content.h"

#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/kiv/https/exception.h"
#include "util/stream/str.h"

namespace NKiv::NHttps {
    bool LengthFramed(const THttpInput& in) noexcept {
        return in.Body() == EHttpBody::Length;
    }

    TString CheckFullContent(THttpInput& in, const TCountingInput& raw, const THttpConnectionInput& conn,
                             ui64 limit) {
        const auto consumed = [&] { return raw.Total() - conn.Buffered(); };
        const ui64 start = consumed();
        const bool framed = LengthFramed(in);
        in.LimitBody(limit);
        TString body;
        TStringOutput out(body);
        bool broken = false;
        try {
            in.ReadAll(out);
        } catch (const TSslException&) {
            // The connection broke inside the body: say how much of it came.
            if (!framed) {
                throw;
            }
            broken = true;
        }
        // The length reader stops at the promised length, so the connection's
        // end is reached only when the body fell short of it.
        if (framed && (broken || raw.Ended())) {
            throw kexception() << "not full content: " << consumed() - start << " bytes from " << in.ContentLength();
        }
        return body;
    }
}  // namespace NKiv::NHttps

/*
 * Builds the texts the HTTPS server writes: the status and header block of a reply, the content
 * coding chosen from a client's Accept-Encoding against the registered codecs, and the seconds a
 * kept-alive connection waits for its next request. ErrorKindStatus turns an error kind into a
 * status line, and ReplyHead uses it when no code is given.
 */
#include "library/cpp/kiv/https/reply.h"

#include <algorithm>
#include <string>

#include "library/cpp/http/io/compression.h"
#include "library/cpp/http/io/text.h"
#include "library/cpp/http/misc/status_line.h"
#include "library/cpp/kiv/http/http_request.h"
#include "library/cpp/kiv/http/server_reply.h"
#include "library/cpp/kiv/https/exception.h"
#include "util/generic/exception.h"
#include "util/string/cast.h"

namespace NKiv::NHttps {
    TStringBuf ErrorKindStatus(i32 kind) {
        // Kinds run from 0 to BandwidthLimitExceeded; anything outside that range has no status
        // line.
        if (kind < 0 || kind > IRequest::BandwidthLimitExceeded) {
            throw TThrowLocation{HttpsLocation, 1426} + kexception() << "unknow type of error";
        }
        return HttpStatusLine(HttpErrorCode(kind));
    }

    TString ReplyHead(const TReplyHead& head) {
        TString out = "HTTP/1.1 ";
        // A non-zero Code wins over IsError, which only counts when Code is 0. With neither, the
        // reply is "200 Ok".
        if (head.Code != 0) {
            out += TString(std::to_string(head.Code)) + " " + NHttp::ReasonPhrase(head.Code);
        } else if (head.IsError) {
            out += ErrorKindStatus(head.ErrorKind);
        } else {
            out += "200 Ok";
        }
        out += "\r\n";
        if (!head.Encoding.empty()) {
            out += TString("Content-Encoding: ") + head.Encoding + "\r\n";
        }
        out += head.KeepAlive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
        out += TString("Content-Length: ") + TString(std::to_string(head.BodySize)) + "\r\n";
        // The extra lines are copied as given, so each must already end with "\r\n". The empty
        // line after them ends the head.
        out += head.Headers;
        out += "\r\n";
        return out;
    }

    TString ChooseEncoding(const THttpHeaderList& headers) {
        // Each listed coding with its q; a coding listed with q=0 is refused.
        TVector<std::pair<TString, bool>> listed;
        bool any = false;
        for (const THttpHeaderField& field : headers) {
            if (!EqualsNoCase(field.Name(), "accept-encoding")) {
                continue;
            }
            // Lowering the whole value makes coding names and the "q=" test case-insensitive.
            TString lower(field.Value());
            lower.ToLowerInPlace();
            ForEachListItem(lower.View(), [&](TStringBuf item) {
                // The name is the part before the first ";" with the space around it removed. Only
                // the first parameter after it is looked at.
                const TString name(StripHttpSpace(item.substr(0, item.find(';'))));
                bool accepted = true;
                const size_t semi = item.find(';');
                if (semi != TStringBuf::npos) {
                    TStringBuf param = StripHttpSpace(item.substr(semi + 1));
                    if (param.StartsWith("q=")) {
                        param = param.substr(2);
                        // A q is refused when it is empty or made only of "0" and ".": "q=0" and
                        // "q=0.000" refuse, "q=0.5" accepts. A parameter other than q leaves the
                        // coding accepted.
                        accepted = !param.empty() && param.find_first_not_of("0.") != TStringBuf::npos;
                    }
                }
                // "*" sets the answer for every coding not listed; a later "*" replaces an earlier
                // one.
                if (name == "*") {
                    any = accepted;
                } else if (!name.empty()) {
                    listed.emplace_back(name, accepted);
                }
            });
        }
        for (const TStringBuf codec : TCompressionCodecFactory::Instance().BestCodecs()) {
            // The codecs are tried in BestCodecs order, so the codec's order wins over the
            // client's. A listed coding uses its own flag even where "*" says otherwise, and for a
            // coding listed twice the first listing counts.
            const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& l) { return l.first == codec; });
            if (found != listed.end() ? found->second : any) {
                return TString(codec);
            }
        }
        // Returned whatever the header says of "identity" itself.
        return "identity";
    }

    ui32 IdleWaitSeconds(ui64 count, ui64 soft, ui64 hard, ui32 max, ui32 min) noexcept {
        if (count <= soft) {
            return max;
        }
        const ui64 range = hard - soft;
        const ui64 excess = std::min(count - soft, range);
        // Worked with the defaults: 12500 open connections give a range of 5000 and an excess of
        // 2500, so 120 * 2500 / 5001 = 59 seconds. At or past the hard limit the excess is clamped
        // to 5000, giving 0, which is raised to the minimum of 10.
        return static_cast<ui32>(std::max<ui64>(min, ui64(max) * (range - excess) / (range + 1)));
    }
}  // namespace NKiv::NHttps

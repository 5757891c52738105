/*
 * Rewrites a query or form message in place into one complete HTTP/1.1 POST request text and a
 * "full" or "fulls" address. KindOf decides how msg.Data is used. SplitsRequest and the header
 * loop refuse any CR, LF or NUL that would break the request line or the header block. msg.Data
 * and msg.Addr are replaced only after every check has passed, so a false return leaves the
 * message as it was.
 */
#include "library/cpp/kiv/http/full_request.h"

#include "library/cpp/kiv/location.h"
#include "util/generic/vector.h"
#include "util/string/ascii.h"
#include "util/string/cast.h"

namespace NKiv {
    namespace {
        enum class EKind {
            Query,
            Form,
        };

        // Exact, case-sensitive match: "HTTP", "full" or "tcp2" give false. kind is written only
        // when the result is true.
        bool KindOf(TStringBuf scheme, EKind& kind) noexcept {
            for (TStringBuf query : {"http", "http+unix", "http2", "https"}) {
                if (scheme == query) {
                    kind = EKind::Query;
                    return true;
                }
            }
            for (TStringBuf form : {"post", "post+unix", "post2", "posts"}) {
                if (scheme == form) {
                    kind = EKind::Form;
                    return true;
                }
            }
            return false;
        }

        // The length of 3 keeps the NUL in the set; a plain literal would end at it.
        bool SplitsRequest(TStringBuf text) noexcept {
            return text.find_first_of(TStringBuf("\r\n\0", 3)) != TStringBuf::npos;
        }

        // ASCII-only case folding; a text shorter than the prefix never matches.
        bool StartsWithNoCase(TStringBuf text, TStringBuf prefix) noexcept {
            if (text.size() < prefix.size()) {
                return false;
            }
            for (size_t i = 0; i < prefix.size(); ++i) {
                if (AsciiToLower(text[i]) != AsciiToLower(prefix[i])) {
                    return false;
                }
            }
            return true;
        }
    }  // namespace

    bool ConvertToFullRequest(TMessage& msg, TStringBuf headers, TStringBuf content, TStringBuf contentType) {
        const TParsedLocation location(msg.Addr.View());
        EKind kind;
        if (!KindOf(location.Scheme, kind)) {
            return false;
        }
        // Past this check, a form message that has content always has empty data, so form data is
        // never both body and query.
        if (kind == EKind::Form && !content.empty() && !msg.Data.empty()) {
            return false;
        }
        // Data is the query in every form but the form message's body.
        const bool dataIsQuery = kind == EKind::Query || !content.empty();
        // The body is not checked here, because Content-Length frames it and any bytes may pass
        // there.
        if (SplitsRequest(location.Service) || SplitsRequest(location.Host) || SplitsRequest(location.Port) ||
            SplitsRequest(contentType) || (dataIsQuery && SplitsRequest(msg.Data.View()))) {
            return false;
        }

        TVector<TStringBuf> lines;
        bool hasHost = false;
        TStringBuf rest = headers;
        // Splits on LF; CR is allowed only at the end of a segment, so "A: 1\r\n", "A: 1\n" and
        // "A: 1\r\r\n" all give "A: 1".
        while (!rest.empty()) {
            const size_t newline = rest.find('\n');
            TStringBuf segment = rest.substr(0, newline);
            rest = newline == TStringBuf::npos ? TStringBuf() : rest.substr(newline + 1);
            while (!segment.empty() && segment.back() == '\r') {
                segment.remove_suffix(1);
            }
            // A blank line would end the header block early, and a caller's Content-Length could
            // contradict the one built below. Any line starting with that name, in any case, is
            // dropped.
            if (segment.empty() || StartsWithNoCase(segment, "Content-Length")) {
                continue;
            }
            if (segment.find('\r') != TStringBuf::npos || segment.find('\0') != TStringBuf::npos) {
                return false;
            }
            // Matches "Host:" in any case, so "host: other" suppresses the built Host line.
            hasHost = hasHost || StartsWithNoCase(segment, "Host:");
            lines.push_back(segment);
        }

        TString text;
        text += "POST /";
        text += location.Service;
        if (dataIsQuery && !msg.Data.empty()) {
            text += "?";
            text += msg.Data.View();
        }
        text += " HTTP/1.1\r\n";
        if (!hasHost) {
            text += "Host: ";
            text += location.Host;
            if (!location.Port.empty()) {
                text += ":";
                text += location.Port;
            }
            text += "\r\n";
        }
        for (TStringBuf line : lines) {
            text += line;
            text += "\r\n";
        }
        // Content wins; otherwise a form message sends its data; a query kind with no content has
        // no body.
        const TStringBuf body = !content.empty() ? content : kind == EKind::Form ? msg.Data.View() : TStringBuf();
        // With no body, no Content-Length line is written, and the empty line just ends the
        // headers.
        if (body.empty()) {
            text += "\r\n";
        } else {
            // Case-sensitive substring test: "content-type: a" still lets a second Content-Type
            // line in, while "X-Content-Type: a" keeps it out.
            if (!contentType.empty() && !headers.Contains("Content-Type:")) {
                text += "Content-Type: ";
                text += contentType;
                text += "\r\n";
            }
            text += "Content-Length: ";
            // 20 digits hold the largest 64-bit value.
            char digits[20];
            text.append(digits, FormatUnsignedDecimal(body.size(), digits));
            text += "\r\n\r\n";
            text += body;
        }

        const TStringBuf scheme = location.Scheme;
        TString addr = scheme.back() == 's' ? TString("fulls") : TString("full");
        if (scheme.EndsWith("+unix")) {
            addr += "+unix";
        }
        // Everything after the parsed scheme, from "://" on, is kept unchanged.
        addr += msg.Addr.View().substr(scheme.size());
        msg.Data = std::move(text);
        msg.Addr = std::move(addr);
        return true;
    }
}  // namespace NKiv

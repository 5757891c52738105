/*
 * Builds the bytes of HTTP/1.x replies: a status line chosen by the request's version, a reason
 * phrase, the framing headers and the caller's own header text. FormatReply gzips the body in
 * place when asked and when that pays, and writes Content-Length only afterwards, so the length
 * matches the body it describes. It then packs head and body into the two-part I/O vector a socket
 * writes, while FormatErrorReply yields one string. The header checks refuse caller text that
 * would end the head early or break a line, and RefusalOfCurrentFailure maps the exception being
 * handled to the status sent before closing.
 */
#include "library/cpp/kiv/http/server_reply.h"

#include <cstring>

#include "library/cpp/http/io/compression.h"
#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/misc/status_line.h"
#include "util/generic/exception.h"
#include "util/stream/mem.h"
#include "util/stream/str.h"
#include "util/stream/zlib.h"

namespace NKiv::NHttp {
    namespace {
        // Bodies below this size are never compressed.
        constexpr size_t MinGzipBody = 24;

        // The order is the priority: ChooseReplyEncoding returns the first of these the client
        // accepts, whatever order the client listed them in, and entry 0 is also the answer to
        // "*".
        const TString ReplyEncodings[] = {"gzip", "deflate", "br", "x-gzip", "x-deflate",
                                          "k-lzo", "k-lzf", "k-lzq", "k-bzip2", "k-lzma"};

        // Exactly 1.0 only: any other version, 1.9 among them, takes the HTTP/1.1 status line and
        // framing.
        bool Http10(const THttpVersion& version) noexcept {
            return version.Major == 1 && version.Minor == 0;
        }

        // The version we speak: a server sends none it does not conform to,
        // so an HTTP/1.x request later than 1.1 gets HTTP/1.1.
        void StatusLine(IOutputStream& out, const THttpVersion& version, i32 code) {
            out << (Http10(version) ? "HTTP/1.0 " : "HTTP/1.1 ") << code << " ";
        }
    }  // namespace

    bool GzipIfNoLarger(IRequest::TData& body) {
        // The output buffer is exactly the body's size, so the packed form may at most equal it; a
        // larger one has nowhere to go.
        IRequest::TData packed(body.size(), 0);
        try {
            TMemoryOutput out(packed.data(), packed.size());
            TZLibCompress compress(&out, ZLib::GZip, 6, 8192);
            compress.Write(body.data(), body.size());
            compress.Finish();
            // Avail() is the unused tail of the buffer. If a 1000-byte body packs into 40 bytes,
            // Avail() is 960 and packed is cut to 40.
            packed.resize(packed.size() - out.Avail());
        } catch (const kexception&) {
            // The gzip form did not fit in the body's size.
            return false;
        }
        // The swap happens only after success, so on failure `body` is untouched and the scratch
        // buffer is freed.
        body.swap(packed);
        return true;
    }

    // Point must run after both members hold their final contents, because the parts point into
    // Head_ and Body_.
    TReplyBuffers::TReplyBuffers(TString head, IRequest::TData& body) : Head_(std::move(head)) {
        Body_.swap(body);
        Point();
    }

    TReplyBuffers::TReplyBuffers(TString text) : Head_(std::move(text)) { Point(); }

    // Empty pieces get no entry, so the vector has 0, 1 or 2 parts; a reply without a body is a
    // single part.
    void TReplyBuffers::Point() noexcept {
        size_t n = 0;
        if (!Head_.empty()) {
            Parts_[n++] = {Head_.data(), Head_.size()};
        }
        if (!Body_.empty()) {
            Parts_[n++] = {Body_.data(), Body_.size()};
        }
        Vector_ = {Parts_, n};
    }

    TString ChooseReplyEncoding(const THashSet<TString>& accepted) {
        if (accepted.contains("*")) {
            return ReplyEncodings[0];
        }
        for (const TString& encoding : ReplyEncodings) {
            if (accepted.contains(encoding)) {
                return encoding;
            }
        }
        return TString();
    }

    TStringBuf ReasonPhrase(i32 code) noexcept {
        const TStringBuf line = HttpStatusLine(static_cast<ui32>(code));
        // The status line starts with the three-digit code and a space: "404 Not found" minus four
        // characters is "Not found". A line of four characters or fewer gives an empty phrase.
        return line.size() > 4 ? line.substr(4) : TStringBuf();
    }

    THolder<TReplyBuffers> FormatReply(IRequest::TData& body, TStringBuf encoding, const THttpVersion& version,
                                       TStringBuf headers, i32 code, bool close, bool headOnly) {
        TStringStream head;
        head.Reserve(encoding.size() + headers.size() + 128);
        StatusLine(head, version, code);
        head << ReasonPhrase(code);
        // The order of the tests matters: compression runs only for exactly "gzip" and 24 bytes or
        // more, and Content-Encoding is written only when GzipIfNoLarger replaced the body.
        if (encoding == "gzip" && body.size() >= MinGzipBody && GzipIfNoLarger(body)) {
            head << "\r\nContent-Encoding: " << encoding;
        }
        // This is written after any compression, so it is the length of the gzip form when that
        // was applied.
        head << "\r\nContent-Length: " << body.size();
        // An HTTP/1.0 client takes the connection for closed unless told.
        head << (close ? "\r\nConnection: close" : "\r\nConnection: Keep-Alive");
        // `headers` follows the Connection line with no separator of its own. The caller starts
        // each line with "\r\n", and text without one extends the Connection line. The final
        // "\r\n\r\n" ends the last line and the head.
        head << headers << "\r\n\r\n";
        if (headOnly) {
            // The body is dropped only after Content-Length was written, so a HEAD reply announces
            // the length the GET reply would carry.
            IRequest::TData().swap(body);
        }
        return MakeHolder<TReplyBuffers>(std::move(head.Str()), body);
    }

    TString FormatErrorReply(ui32 code, TStringBuf details, const THttpVersion& version, TStringBuf headers,
                             bool close, bool detailsAsBody, bool headOnly) {
        TStringStream out;
        out.Reserve(details.size() * 2 + headers.size() + 128);
        StatusLine(out, version, static_cast<i32>(code));
        if (!details.empty() && !detailsAsBody) {
            // Each byte outside printable ASCII becomes '.', so tabs, CR, LF and control bytes
            // cannot break the status line: "no\tsuch\x01" becomes "no.such.".
            for (const char c : details) {
                out << (c >= 0x20 && c <= 0x7E ? c : '.');
            }
        } else {
            out << ReasonPhrase(static_cast<i32>(code));
        }
        // HTTP/1.1 keeps the connection by default, so a kept HTTP/1.1 reply gets no Connection
        // line.
        if (close) {
            out << "\r\nConnection: close";
        } else if (Http10(version)) {
            out << "\r\nConnection: Keep-Alive";
        }
        if (!headers.empty()) {
            // The break is supplied here, so this text belongs to CheckReplyHeaderText with
            // separatorSupplied set.
            out << "\r\n" << headers;
        }
        if (detailsAsBody) {
            // There is no space after the colon, unlike in FormatReply. The length counts the
            // details even for HEAD, whose body then leaves them out.
            out << "\r\nContent-Length:" << details.size() << "\r\n\r\n";
            if (!headOnly) {
                out << details;
            }
        } else {
            out << "\r\nContent-Length:0\r\n\r\n";
        }
        return std::move(out.Str());
    }

    TRefusal RefusalOfCurrentFailure() {
        try {
            // Rethrows the exception being handled so the clauses below can sort it by type. With
            // no exception being handled, a bare throw calls std::terminate.
            throw;
        } catch (const THttpVersionException&) {
            return {505, ""};
        } catch (const THttpBadVersionException&) {
            return {400, ""};
        } catch (const THttpUnknownCodingException&) {
            return {415, "Accept-Encoding: " + TCompressionCodecFactory::Instance().DecodedCodings()};
        } catch (...) {
            // Any other failure gives code 0 and an empty header.
            return {};
        }
    }

    void CheckReplyHeaderText(TStringBuf headers, bool separatorSupplied) {
        if (headers.empty()) {
            return;
        }
        // Lines are split at CR LF: the first glues to the line before it
        // (empty then is harmless unless the server already broke the line),
        // every later one must hold something.
        size_t at = 0;
        bool first = true;
        while (true) {
            const size_t end = headers.find("\r\n", at);
            const TStringBuf line = headers.substr(at, end == TStringBuf::npos ? TStringBuf::npos : end - at);
            // For "\r\nX-A: 1", the empty first line passes only without separatorSupplied. For
            // "X-A: 1\r\n", the empty later line is refused, since it would end the head.
            if (line.empty() && (!first || separatorSupplied)) {
                kthrow kexception() << "reply header text holds an empty line";
            }
            for (const char c : line) {
                // Lines were cut at each CR LF pair, so a CR or LF found here is an unpaired one.
                if (c == '\r' || c == '\n' || c == '\0') {
                    kthrow kexception() << "reply header text holds a bare CR, LF or NUL";
                }
            }
            if (end == TStringBuf::npos) {
                return;
            }
            at = end + 2;
            first = false;
        }
    }

    void CheckReplyHeaderLines(TStringBuf headers) {
        if (headers.empty()) {
            return;
        }
        // "A\r\nB\r\n" after the server's line break is "A\r\nB" with the
        // break supplied, and one more that ends its last line.
        if (headers.size() < 3 || !headers.EndsWith("\r\n")) {
            kthrow kexception() << "reply header text must be whole lines ending with CR LF";
        }
        // Cuts the final CR LF and checks the rest as text after a supplied break: "X-A: 1\r\n"
        // passes as "X-A: 1", and "\r\nX-A: 1\r\n" leaves a leading empty line and is refused. The
        // size test above refuses "\r\n" alone.
        CheckReplyHeaderText(headers.substr(0, headers.size() - 2), true);
    }
}  // namespace NKiv::NHttp

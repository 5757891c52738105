// Speed of the HTTP readers beside their baselines on the same bytes:
//   - THttpPushParser and THttpInput against Debian's http-parser (a framing-only
//     parser: it copies the body, as ours do, but keeps no headers), on 10 000
//     header-heavy requests (the recorded curl requests, padded to 35 headers)
//     and on 1 000 responses of 1 KiB to 1 MiB, half fixed, half chunked;
//     THttpInput once over a memory input per message, once over all messages
//     on one connection (a THttpConnectionInput over a stream that copies);
//   - gzip DecodeBody against zlib's inflate called directly, on 64 MiB of text.
// Each pair runs four times, alternating which goes first; the best time of
// each counts. A ratio above 1 means ours is faster than the baseline.
//   build/bench/http_bench

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <http_parser.h>
#include <zlib.h>

#include "bench/side_by_side.h"
#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/io/stream.h"
#include "library/cpp/http/push_parser/http_parser.h"
#include "util/stream/mem.h"
#include "util/stream/str.h"
#include "util/stream/zlib.h"

namespace {
    // One generated set of messages and the totals that every reader's result is checked against.
    // Requests sets request or response parsing for all the readers. Bytes, the sum of the message
    // sizes, is what the MiB/s figures divide. BodyBytes is the number of body bytes each reader
    // must report.
    struct TCorpus {
        std::vector<std::string> Messages;
        bool Requests = true;
        size_t Bytes = 0;
        size_t BodyBytes = 0;
    };

    // Words, with line ends unless the text is a header value.
    std::string Filler(size_t size, std::mt19937& rng, bool lines = false) {
        // With lines false the word index is taken modulo 7, so "</p>\n", the last of the 8 words,
        // never appears and header values get no line end. With lines true all 8 words can come.
        static const char* const words[] = {"alpha", "beta", "token", "session", "GET", "value=42", "<p>", "</p>\n"};
        std::string text;
        while (text.size() < size) {
            text += words[rng() % (lines ? 8 : 7)];
            text.push_back(' ');
        }
        // The loop overshoots by up to one word and a space, so the text is cut to exactly size
        // bytes, which may split the last word. The exact length matters for Content-Length and
        // for the gzip size check.
        text.resize(size);
        return text;
    }

    TCorpus Requests() {
        TCorpus corpus;
        std::mt19937 rng(1);
        for (int i = 0; i < 10000; ++i) {
            std::string message = "GET /search/items?q=" + std::to_string(i) + "&page=2 HTTP/1.1\r\n";
            message += "Host: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n";
            message += "Accept-Encoding: gzip, deflate, br\r\nCookie: session=" + Filler(40, rng) + "\r\n";
            // The five fixed headers plus these 30 make 35, with values from 20 to 49 bytes long.
            for (int h = 0; h < 30; ++h) {
                message += "X-Trace-" + std::to_string(h) + ": " + Filler(20 + h, rng) + "\r\n";
            }
            // One request in four (i = 0, 4, 8, ...) carries a form body, so 2500 of the 10000 do,
            // with its length in Content-Length. The rest end at the blank line.
            if (i % 4 == 0) {
                const std::string body = "user=alice&token=" + std::to_string(rng());
                message += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
                corpus.BodyBytes += body.size();
            } else {
                message += "\r\n";
            }
            corpus.Bytes += message.size();
            corpus.Messages.push_back(std::move(message));
        }
        return corpus;
    }

    TCorpus Responses() {
        TCorpus corpus;
        corpus.Requests = false;
        std::mt19937 rng(2);
        for (int i = 0; i < 1000; ++i) {
            // Log-uniform from 1 KiB to 1 MiB.
            const size_t size = static_cast<size_t>(1024.0 * std::pow(1024.0, (rng() % 1000) / 1000.0));
            // The size above comes from an exponent of 0 to 0.999 in steps of 0.001: 0 gives 1024
            // bytes, 0.5 gives 32768, and 0.999 gives about 1041000, just under 1 MiB.
            const std::string body = Filler(size, rng, true);
            std::string message = "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nContent-Type: text/html\r\n";
            // Odd i gets chunked encoding and even i a Content-Length, so the 1000 responses split
            // 500 and 500.
            if (i % 2) {
                message += "Transfer-Encoding: chunked\r\n\r\n";
                // The body goes out in chunks of 8192 bytes, the last one shorter, each led by its
                // length in hex. A 20000-byte body gives chunks 2000, 2000 and e20 (3616), then
                // the zero chunk ends it.
                for (size_t at = 0; at < body.size(); at += 8192) {
                    const size_t len = std::min<size_t>(8192, body.size() - at);
                    char hex[32];
                    std::snprintf(hex, sizeof(hex), "%zx\r\n", len);
                    message += hex;
                    message.append(body, at, len);
                    message += "\r\n";
                }
                message += "0\r\n\r\n";
            } else {
                message += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            }
            // Bytes counts the chunk framing, but BodyBytes counts only the decoded body, which is
            // what the readers must return.
            corpus.Bytes += message.size();
            corpus.BodyBytes += body.size();
            corpus.Messages.push_back(std::move(message));
        }
        return corpus;
    }

    struct TBaselineState {
        std::string Body;
        bool Complete = false;
    };

    // The callbacks are captureless lambdas, so they convert to the C function pointers
    // http_parser takes. Per-message state reaches them through parser.data. The body is appended
    // to a string, so the baseline copies it as our readers do.
    size_t BaselineParse(const TCorpus& corpus) {
        http_parser_settings settings;
        http_parser_settings_init(&settings);
        settings.on_body = [](http_parser* p, const char* at, size_t len) {
            static_cast<TBaselineState*>(p->data)->Body.append(at, len);
            return 0;
        };
        settings.on_message_complete = [](http_parser* p) {
            static_cast<TBaselineState*>(p->data)->Complete = true;
            return 0;
        };
        size_t body = 0;
        for (const std::string& message : corpus.Messages) {
            // A fresh parser for each message, as PushParse and InputRead also build one reader
            // per message.
            http_parser parser;
            http_parser_init(&parser, corpus.Requests ? HTTP_REQUEST : HTTP_RESPONSE);
            TBaselineState state;
            parser.data = &state;
            http_parser_execute(&parser, &settings, message.data(), message.size());
            // on_message_complete must have fired and no error may be set, so a message the parser
            // saw only part of stops the run.
            NBench::Check(state.Complete && HTTP_PARSER_ERRNO(&parser) == HPE_OK, "http-parser failed");
            body += state.Body.size();
        }
        return body;
    }

    size_t PushParse(const TCorpus& corpus) {
        size_t body = 0;
        for (const std::string& message : corpus.Messages) {
            // Parse must report the message complete after one call with all of its bytes, and
            // Content() is the body it collected.
            THttpPushParser parser(corpus.Requests ? THttpPushParser::Request : THttpPushParser::Response);
            NBench::Check(parser.Parse(message.data(), message.size()), "push parser incomplete");
            body += parser.Content().size();
        }
        return body;
    }

    size_t InputRead(const TCorpus& corpus) {
        size_t body = 0;
        for (const std::string& message : corpus.Messages) {
            // A memory input over the one message. The check in Compare requires ReadAll to return
            // the decoded body size, including for chunked responses.
            TMemoryInput in(message.data(), message.size());
            THttpInput http(&in, corpus.Requests ? EHttpMessage::Request : EHttpMessage::Response);
            body += http.ReadAll().size();
        }
        return body;
    }

    // A socket's side of a connection: it copies, and cannot give bytes back.
    class TPlainInput: public IInputStream {
    public:
        explicit TPlainInput(const std::string& bytes) : Bytes_(bytes.data(), bytes.size()) {}

    protected:
        // Reads copy from the held TMemoryInput into the caller's buffer. No other read is
        // overridden, so this copying read is all the stream offers.
        size_t DoRead(void* buf, size_t len) override { return Bytes_.Read(buf, len); }

    private:
        TMemoryInput Bytes_;
    };

    // Every message one after another on one connection, as a kept-alive
    // client or a server of pipelined requests reads them.
    size_t ConnectionRead(const std::string& stream, EHttpMessage type) {
        // One connection input over the whole concatenation is shared by every THttpInput in the
        // loop, so each message is read from where the previous one ended.
        TPlainInput socket(stream);
        THttpConnectionInput conn(&socket);
        size_t body = 0;
        while (true) {
            try {
                THttpInput http(&conn, type);
                body += http.ReadAll().size();
            } catch (const THttpReadException&) {
                break;
            }
        }
        return body;
    }

    void Compare(const char* name, const TCorpus& corpus) {
        size_t ours = 0;
        size_t input = 0;
        size_t connection = 0;
        size_t theirs = 0;
        const double mib = corpus.Bytes / 1048576.0;
        std::string all;
        // All messages are joined for the connection run before any timing, so the joining is not
        // measured.
        for (const std::string& message : corpus.Messages) {
            all += message;
        }
        // Each BestOfAlternating call times its two lambdas 4 times, alternating which goes first,
        // and returns the best of each as Subject and Baseline. The baseline runs in all three
        // pairs, so theirs is written three times with the same total.
        const auto push = NBench::BestOfAlternating([&] { ours = PushParse(corpus); },
                                                    [&] { theirs = BaselineParse(corpus); }, 4);
        const auto stream = NBench::BestOfAlternating([&] { input = InputRead(corpus); },
                                                      [&] { theirs = BaselineParse(corpus); }, 4);
        const auto conn = NBench::BestOfAlternating([&] { connection = ConnectionRead(all, corpus.Requests ? EHttpMessage::Request : EHttpMessage::Response); },
                                                    [&] { theirs = BaselineParse(corpus); }, 4);
        // All four body totals must match the corpus, so a reader that drops body bytes fails
        // instead of looking fast.
        NBench::Check(ours == corpus.BodyBytes && theirs == corpus.BodyBytes && input == corpus.BodyBytes &&
                          connection == corpus.BodyBytes,
                      "body sizes differ");
        // Throughput is the corpus MiB over the best time, and the ratio divides the baseline time
        // by ours.
        std::printf("%-22s push parser %8.1f MiB/s   http-parser %8.1f MiB/s   ratio %.3f\n", name,
                    mib / push.Subject, mib / push.Baseline, push.Baseline / push.Subject);
        std::printf("%-22s THttpInput  %8.1f MiB/s   http-parser %8.1f MiB/s   ratio %.3f\n", name,
                    mib / stream.Subject, mib / stream.Baseline, stream.Baseline / stream.Subject);
        std::printf("%-22s connection  %8.1f MiB/s   http-parser %8.1f MiB/s   ratio %.3f\n", name,
                    mib / conn.Subject, mib / conn.Baseline, conn.Baseline / conn.Subject);
    }

    void CompareGzip() {
        std::mt19937 rng(3);
        // 64 << 20 is 67108864 bytes of text with line ends.
        const std::string text = Filler(64 << 20, rng, true);
        TString gzip;
        {
            // This block ends the sink and the compressor before gzip is used. Finish flushes the
            // rest of the stream into gzip.
            TStringOutput sink(gzip);
            // gzip format at level 6 with a 64 KiB buffer.
            TZLibCompress compress(TZLibCompressOptions{&sink, ZLib::GZip, 6, 1 << 16, {}});
            compress.Write(text.data(), text.size());
            compress.Finish();
        }
        const std::string message = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                    std::to_string(gzip.size()) + "\r\n\r\n" + std::string(gzip.data(), gzip.size());
        THttpPushParser parser(THttpPushParser::Response);
        // The message is parsed once, outside the timing, so only decoding is compared.
        NBench::Check(parser.Parse(message.data(), message.size()), "gzip message incomplete");

        size_t ours = 0;
        size_t theirs = 0;
        const auto best = NBench::BestOfAlternating(
            [&] {
                // Each run decodes a copy of the parsed parser, so every run starts from the same
                // undecoded body. The copy is inside the timed lambda.
                THttpPushParser copy = parser;
                copy.DecodeBody();
                ours = copy.DecodedContent().size();
            },
            [&] {
                std::string out;
                z_stream z{};
                // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer rather than a
                // bare zlib stream.
                inflateInit2(&z, 16 + MAX_WBITS);
                z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
                z.avail_in = static_cast<uInt>(gzip.size());
                std::vector<char> buf(64 << 10);
                int result = Z_OK;
                // inflate returns Z_OK while it makes progress and Z_STREAM_END at the end of the
                // gzip stream, which ends the loop. Each pass fills the 64 KiB buffer and appends
                // what it wrote.
                while (result == Z_OK) {
                    z.next_out = reinterpret_cast<Bytef*>(buf.data());
                    z.avail_out = static_cast<uInt>(buf.size());
                    result = inflate(&z, Z_NO_FLUSH);
                    out.append(buf.data(), buf.size() - z.avail_out);
                }
                inflateEnd(&z);
                theirs = out.size();
            },
            4);
        // Both sides must yield exactly the original 67108864 bytes.
        NBench::Check(ours == text.size() && theirs == text.size(), "decoded sizes differ");
        // The rates are 64 MiB of decoded output over each side's best time.
        std::printf("%-22s DecodeBody  %8.1f MiB/s   zlib inflate %7.1f MiB/s   ratio %.3f\n", "gzip 64 MiB",
                    64 / best.Subject, 64 / best.Baseline, best.Baseline / best.Subject);
    }
}  // namespace

int main() {
    Compare("header-heavy requests", Requests());
    Compare("1 KiB-1 MiB responses", Responses());
    CompareGzip();
    return 0;
}

/*
 * Tests how THttpPushParser decodes response bodies by Content-Encoding. Each body is made by an
 * outside tool (gzip, brotli or Python's zlib) or by the block codecs library. It is wrapped in a
 * reply with a matching Content-Length, parsed in one call and then decoded. The cases cover
 * identity sharing, zlib and raw deflate, multi-member gzip, every block codec under a z- prefix,
 * a bare lz4 block, refused encodings, decoding turned off, and the size bounds that throw
 * THttpParseException or THttpBodyTooLargeException.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "library/cpp/blockcodecs/core/codecs.h"
#include "library/cpp/blockcodecs/core/stream.h"
#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/io/limits.h"
#include "library/cpp/http/push_parser/http_parser.h"
#include "library/cpp/streams/testing/filter_helpers.h"
#include "util/stream/str.h"
#include "util/stream/zlib.h"

namespace {
    // At about 40 KB, the body spans more than one 32768-byte block in BlockStream and compresses
    // well.
    const std::string Text = [] {
        std::string text;
        for (int i = 0; i < 2000; ++i) {
            text += "line " + std::to_string(i) + " of the body\n";
        }
        return text;
    }();

    // Runs command with input on its stdin and returns its stdout. A non-zero exit status fails
    // the test, but the output is still returned.
    std::string Peer(const std::string& command, const std::string& input) {
        int status = 0;
        std::string out = NStreamsTesting::RunPeer(command, input, &status);
        EXPECT_EQ(status, 0) << command;
        return out;
    }

    // The code runs after an import of sys and zlib, inside single quotes in the shell, so it may
    // use only double quotes itself.
    std::string Python(const std::string& code, const std::string& input) {
        return Peer("/usr/bin/python3 -c 'import sys, zlib\n" + code + "'", input);
    }

    // bound: the message's own body bound (LimitBody), 0 for none.
    THttpPushParser Parsed(TStringBuf encoding, const std::string& body, bool multipleGzip = true,
                           bool decode = true, ui64 bound = 0) {
        THttpPushParser parser(THttpPushParser::Response, true, multipleGzip, decode);
        parser.LimitBody(bound);
        const TString text = TString("HTTP/1.1 200 OK\r\nContent-Encoding: ") + encoding +
                             "\r\nContent-Length: " + TString(std::to_string(body.size()).c_str()) + "\r\n\r\n" +
                             TStringBuf(body);
        // A true result means the whole message, body included, was taken from this one buffer;
        // the Content-Length tells the parser where the body ends.
        EXPECT_TRUE(parser.Parse(text.data(), text.size()));
        return parser;
    }

    TString Decoded(TStringBuf encoding, const std::string& body, bool multipleGzip = true, ui64 bound = 0) {
        THttpPushParser parser = Parsed(encoding, body, multipleGzip, true, bound);
        parser.DecodeBody();
        return parser.DecodedContent();
    }

    // Writes text through the codec's stream framing in 32768-byte blocks, the form that z- bodies
    // take, unlike the single bare block in Lz4Block.
    std::string BlockStream(const NBlockCodecs::ICodec* codec, const std::string& text) {
        TString out;
        TStringOutput sink(out);
        NBlockCodecs::TCodedOutput coded(&sink, codec, 32768);
        coded.Write(text.data(), text.size());
        coded.Finish();
        return std::string(out.data(), out.size());
    }
}  // namespace

// For an empty encoding, none or identity, in any case, the decoded view points at the same bytes
// as Content, so decoding copies nothing.
TEST(HttpPushParserDecodeTest, IdentityIsSharedNotCopied) {
    for (TStringBuf encoding : {"", "none", "identity", "IDENTITY"}) {
        THttpPushParser parser = Parsed(encoding, Text);
        parser.DecodeBody();
        EXPECT_EQ(parser.DecodedContent().data(), parser.Content().data()) << encoding;
    }
}

// The cases cover gzip under a mixed-case name, deflate both as a zlib stream and as raw data
// (window bits -15), and brotli.
TEST(HttpPushParserDecodeTest, DecodesWhatPeersEncoded) {
    const std::string gzip = Peer("gzip -c", Text);
    struct TCase {
        TStringBuf Encoding;
        std::string Body;
    };
    const TCase cases[] = {
        {"gzip", gzip},
        {"GZip", gzip},
        {"deflate", Python("sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))", Text)},
        {"deflate", Python("c = zlib.compressobj(6, zlib.DEFLATED, -15)\nsys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())", Text)},
        {"br", Peer("brotli -c", Text)},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Decoded(c.Encoding, c.Body), TStringBuf(Text)) << c.Encoding;
    }
}

TEST(HttpPushParserDecodeTest, DeflateFallsBackToRaw) {
    // Raw deflate data whose first two bytes are a multiple of 31, as a zlib
    // header's are: they name no deflate method, so the data is read raw.
    const std::string found = Python(
        "for i in range(100000):\n"
        "    t = (\"%d text \" % i).encode() * 50\n"
        "    c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
        "    d = c.compress(t) + c.flush()\n"
        "    if (d[0] * 256 + d[1]) % 31 == 0:\n"
        "        sys.stdout.buffer.write(t + b\"\\0\" + d)\n"
        "        break",
        "");
    // The script prints the plain text, a zero byte, then its raw deflate form. The text holds no
    // zero bytes, so the first zero marks where the deflate data begins.
    const size_t zero = found.find('\0');
    ASSERT_NE(zero, std::string::npos);
    EXPECT_EQ(Decoded("deflate", found.substr(zero + 1)), TStringBuf(found.substr(0, zero)));
}

// Two gzip members back to back: with multipleGzip both are decoded, and without it only the first
// member is returned.
TEST(HttpPushParserDecodeTest, GzipMembers) {
    const std::string two = Peer("gzip -c", "first ") + Peer("gzip -c", "second");
    EXPECT_EQ(Decoded("gzip", two), "first second");
    EXPECT_EQ(Decoded("gzip", two, false), "first ");
}

// Each block codec's name with a z- prefix becomes an encoding. The zstd06 and zstd08 codecs are
// refused with a message naming them, every other codec must round-trip Text, and more than ten
// must be tried.
TEST(HttpPushParserDecodeTest, EveryBlockCodec) {
    size_t tried = 0;
    for (TStringBuf name : NBlockCodecs::ListCodecNames()) {
        const TString encoding = TString("z-") + name;
        if (name.StartsWith("zstd06") || name.StartsWith("zstd08")) {
            try {
                // Content of the coding: empty content is no coded data.
                Decoded(encoding, "x");
                ADD_FAILURE() << encoding;
            } catch (const THttpParseException& exc) {
                EXPECT_EQ(TStringBuf(exc.what()), TString("Unsupported content-encoding method: "
                                                          "library/cpp/http/push_parser/http_parser:309: ") +
                                                      name)
                    << encoding;
            }
            continue;
        }
        EXPECT_EQ(Decoded(encoding, BlockStream(NBlockCodecs::CodecByName(name), Text)), TStringBuf(Text)) << encoding;
        ++tried;
    }
    EXPECT_GT(tried, 10u);
}

// A plain lz4 body is one bare block from Encode with no stream framing. The buffer is sized by
// EncodeBound and then cut to the length actually written.
TEST(HttpPushParserDecodeTest, Lz4Block) {
    const NBlockCodecs::ICodec* codec = NBlockCodecs::CodecByName("lz4");
    std::string block(codec->EncodeBound(TStringBuf(Text)), '\0');
    block.resize(codec->Encode(TStringBuf(Text), block.data()));
    EXPECT_EQ(Decoded("lz4", block), TStringBuf(Text));
}

// For z-nosuch only the common prefix of the message is compared. Bad gzip data throws the zlib
// error itself, not a parse exception.
TEST(HttpPushParserDecodeTest, Refusals) {
    struct TCase {
        TStringBuf Encoding;
        TStringBuf Error;
    };
    const TCase cases[] = {
        {"compress", "Unsupported content-encoding method: compress"},
        {"x-compress", "Unsupported content-encoding method: x-compress"},
        {"z-nosuch", "Unsupported content-encoding method: "},
    };
    for (const TCase& c : cases) {
        try {
            Decoded(c.Encoding, "abc");
            ADD_FAILURE() << c.Encoding;
        } catch (const THttpParseException& exc) {
            EXPECT_TRUE(TStringBuf(exc.what()).StartsWith(c.Error)) << exc.what();
        }
    }
    EXPECT_THROW(Decoded("gzip", "not gzip data"), TZLibDecompressorError);
}

// With decoding turned off, DecodeBody leaves DecodedContent empty, even for a body that is not
// valid gzip.
TEST(HttpPushParserDecodeTest, NothingWithoutDecoding) {
    THttpPushParser parser = Parsed("gzip", "not gzip", true, false);
    parser.DecodeBody();
    EXPECT_EQ(parser.DecodedContent(), "");
}

TEST(HttpPushParserDecodeTest, RefusesADecodedBodyOverTheLimit) {
    // The bound is 1 GiB; decoding that much proves nothing more than 16 MiB
    // does, so the message's bound is lowered to that. 17 gzip members of
    // 1 MiB of zeros each: about 17 KB that expands past it.
    EXPECT_EQ(NHttpLimits::MaxDecodedBodyBytes, ui64(1) << 30);
    // 16 << 20 is 16777216 bytes.
    const ui64 bound = 16 << 20;
    TString member;
    {
        TStringOutput sink(member);
        TZLibCompress gz(TZLibCompressOptions{&sink, ZLib::GZip, 9, 1 << 16, {}});
        const std::string zeros(1 << 20, '\0');
        gz.Write(zeros.data(), zeros.size());
        gz.Finish();
    }
    std::string bomb;
    for (int i = 0; i < 17; ++i) {
        bomb.append(member.data(), member.size());
    }
    // 17 members stay under 32 KiB while expanding to 17 MiB, one MiB past the bound.
    ASSERT_LT(bomb.size(), 32u << 10);
    try {
        Decoded("gzip", bomb, true, bound);
        ADD_FAILURE();
    } catch (const THttpParseException& exc) {
        EXPECT_TRUE(TStringBuf(exc.what()).EndsWith("decoded http body too large")) << exc.what();
    }
    // One member fewer is exactly the bound and decodes whole.
    bomb.resize(member.size() * 16);
    EXPECT_EQ(Decoded("gzip", bomb, true, bound).size(), 16u << 20);
}

// A message's own bound: a Content-Length over it is refused at the head, a
// chunked or read-to-end body as it passes it, a decoded body as it grows
// past it; at the bound all is read.
TEST(HttpPushParserDecodeTest, LimitBodyBoundsOneMessage) {
    // The body is 100 bytes of x as gzip (wbits 31 selects the gzip wrapper), so it decodes to
    // exactly 100 bytes and fits a bound of 100 but not 99.
    const std::string gzipped = Python("sys.stdout.buffer.write(zlib.compress(b\"x\" * 100, wbits=31))", "");
    const std::string gzipHead = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: ";
    // Each case gives a message, its bound and whether it must get through without
    // THttpBodyTooLargeException. A bound of 0 means no bound, as the last case with its 9-byte
    // body shows.
    const std::vector<std::tuple<std::string, ui64, bool>> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n12345678", 8, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", 8, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n0\r\n\r\n", 8, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n1\r\n", 8, false},
        {"HTTP/1.0 200 OK\r\n\r\n123456789", 8, false},
        {gzipHead + std::to_string(gzipped.size()) + "\r\n\r\n" + gzipped, 100, true},
        {gzipHead + std::to_string(gzipped.size()) + "\r\n\r\n" + gzipped, 99, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n123456789", 0, true},
    };
    for (const auto& [message, bound, fits] : cases) {
        THttpPushParser parser(THttpPushParser::Response);
        parser.LimitBody(bound);
        try {
            // A false result means the message is unfinished. The HTTP/1.0 reply without a length
            // is read to the end of input, so FinishAtEof ends it, and its nine bytes go over the
            // bound of 8.
            if (!parser.Parse(message.data(), message.size())) {
                parser.FinishAtEof();
            }
            parser.DecodeBody();
            EXPECT_TRUE(fits) << message;
            // When the bound is 0, the check uses 9, the size of that case's body.
            EXPECT_LE(parser.DecodedContent().size(), bound ? bound : 9u) << message;
        } catch (const THttpBodyTooLargeException& exc) {
            EXPECT_FALSE(fits) << message << ": " << exc.what();
        }
    }
}

/*
 * Checks each builder byte for byte against hand-written requests, and checks that a POST body
 * part stays readable after its message is destroyed. Each case parses its address into a
 * TParsedLocation, runs the builder and compares the parts in order.
 */
#include "library/cpp/kiv/http/request_data.h"

#include <gtest/gtest.h>

namespace {
    using namespace NKiv::NHttp;

    // Data is a TString so that a case can hold NUL bytes; Parts lists the expected views in write
    // order.
    struct TBuilderCase {
        const char* Name;
        TRequestBuilder Builder;
        const char* Addr;
        TString Data;
        TVector<TString> Parts;
    };

    // The cases show that GET data goes unescaped into the target and that Host is spelled as in
    // the address, with ":80" and brackets kept. A POST keeps its query in the path while its
    // three body bytes, NUL among them, go only into the second part. Full data passes through
    // unchanged, even when empty.
    const TBuilderCase BuilderCases[] = {
        {"get with query", &BuildGetRequestData, "http://h/p", "a=b", {"GET /p?a=b HTTP/1.1\r\nHost: h\r\n\r\n"}},
        {"get without data", &BuildGetRequestData, "http://h/p", "", {"GET /p HTTP/1.1\r\nHost: h\r\n\r\n"}},
        {"get unescaped data", &BuildGetRequestData, "http2://h:81/a/b", "x y&z",
         {"GET /a/b?x y&z HTTP/1.1\r\nHost: h:81\r\n\r\n"}},
        {"get without service", &BuildGetRequestData, "http://h", "", {"GET / HTTP/1.1\r\nHost: h\r\n\r\n"}},
        {"get default port spelled", &BuildGetRequestData, "http://h:80/", "", {"GET / HTTP/1.1\r\nHost: h:80\r\n\r\n"}},
        {"get ipv6", &BuildGetRequestData, "http://[::1]:8/s", "", {"GET /s HTTP/1.1\r\nHost: [::1]:8\r\n\r\n"}},
        {"get unix path", &BuildGetRequestData, "http+unix://[/tmp/s]/x", "",
         {"GET /x HTTP/1.1\r\nHost: [/tmp/s]\r\n\r\n"}},
        {"post", &BuildPostRequestData, "post://h:8080/p", "xyz",
         {"POST /p HTTP/1.1\r\nHost: h:8080\r\nContent-Length: 3\r\n\r\n", "xyz"}},
        {"post empty", &BuildPostRequestData, "post://h/p", "",
         {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", ""}},
        {"post query stays in service", &BuildPostRequestData, "post2://h/p?q=1", TString("\0\r\n", 3),
         {"POST /p?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n", TString("\0\r\n", 3)}},
        {"full", &BuildFullRequestData, "full://h/p", "not http at all", {"not http at all"}},
        {"full empty", &BuildFullRequestData, "full://h/p", "", {""}},
    };

    TEST(RequestBuilders, MakeTheExactBytes) {
        for (const TBuilderCase& c : BuilderCases) {
            SCOPED_TRACE(c.Name);
            const NKiv::TMessage message(c.Addr, c.Data);
            // The location parses the address that the message holds.
            const NKiv::TParsedLocation location(message.Addr);
            const THolder<TRequestData> data = c.Builder(message, location);
            // ASSERT stops a case with the wrong part count before the loop indexes past the end.
            ASSERT_EQ(data->Parts.size(), c.Parts.size());
            for (size_t i = 0; i < c.Parts.size(); ++i) {
                EXPECT_EQ(TString(data->Parts[i]), c.Parts[i]);
            }
        }
    }

    TEST(RequestBuilders, PartsOutliveTheMessage) {
        THolder<TRequestData> data;
        {
            // The message and its location go out of scope before the check.
            const NKiv::TMessage message("post://h/p", TString(1000, 'd'));
            data = BuildPostRequestData(message, NKiv::TParsedLocation(message.Addr));
        }
        // Reads the body part through its view after the message is gone.
        EXPECT_EQ(TString(data->Parts[1]), TString(1000, 'd'));
    }
}  // namespace

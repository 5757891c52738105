/*
 * Runs the push parser over the recorded HTTP exchanges that LoadFixtures returns. One test checks
 * that cutting the bytes anywhere gives the same outcome as a single push. The other checks
 * decoded bodies, header counts and connection state against what each fixture's sender produced.
 * Parse is the whole-message helper: one push, FinishAtEof only when that push did not complete,
 * then DecodeBody.
 */
#include <random>

#include <gtest/gtest.h>

#include "library/cpp/http/push_parser/http_parser.h"
#include "library/cpp/http/push_parser/testing/parse.h"
#include "library/cpp/http/testing/fixtures.h"

using NHttpParserTesting::ParseInPieces;

namespace {
    // A fixture with Request set is parsed as a request, and any other fixture as a response.
    THttpPushParser::EMessageType TypeOf(const NHttpTesting::TFixture& fixture) {
        return fixture.Request ? THttpPushParser::Request : THttpPushParser::Response;
    }

    // Returns a finished parser by value, so callers can read Content, DecodedContent and
    // ExtraDataSize from it. If a fixture's body is not read to end of stream and stops short,
    // FinishAtEof throws and the test fails.
    THttpPushParser Parse(const NHttpTesting::TFixture& fixture) {
        THttpPushParser parser(TypeOf(fixture));
        if (!parser.Parse(fixture.Bytes.data(), fixture.Bytes.size())) {
            parser.FinishAtEof();
        }
        parser.DecodeBody();
        return parser;
    }
}  // namespace

TEST(HttpPushParserFixturesTest, AnyCutGivesTheSameResult) {
    const auto fixtures = NHttpTesting::LoadFixtures();
    // Without a full fixture set, both loops could pass while checking nothing.
    ASSERT_GE(fixtures.size(), 12u);
    // The seed is fixed, so the random cuts are the same on every run and a failure can be
    // repeated.
    std::mt19937 random(7);
    for (const auto& fixture : fixtures) {
        const TStringBuf text(fixture.Bytes);
        // An empty cut list pushes the whole text in one block. That outcome must carry no error,
        // and every split push below must equal it.
        const auto whole = ParseInPieces(TypeOf(fixture), text, {});
        EXPECT_EQ(whole.Error, "") << fixture.Name;
        TVector<size_t> bytes;
        // Cuts at every position from 1 to size-1 push the fixture one byte at a time.
        for (size_t i = 1; i < text.size(); ++i) {
            bytes.push_back(i);
        }
        EXPECT_EQ(ParseInPieces(TypeOf(fixture), text, bytes), whole) << fixture.Name;
        for (int round = 0; round < 20; ++round) {
            TVector<size_t> cuts;
            for (int i = 0; i < 5; ++i) {
                // Positions run over 0..size inclusive and may repeat, so cuts at either end and
                // equal cuts are drawn too.
                cuts.push_back(random() % (text.size() + 1));
            }
            std::sort(cuts.begin(), cuts.end());
            EXPECT_EQ(ParseInPieces(TypeOf(fixture), text, cuts), whole) << fixture.Name;
        }
    }
}

// Each fixture name selects the facts checked for it. Fixtures not named below only need to parse
// and decode without throwing.
TEST(HttpPushParserFixturesTest, WhatTheProgramsSent) {
    for (const auto& fixture : NHttpTesting::LoadFixtures()) {
        const THttpPushParser parser = Parse(fixture);
        const TString& body = parser.DecodedContent();
        if (fixture.Name == "curl-chunked") {
            TString want;
            for (int i = 0; i < 40; ++i) {
                want += "first part of the body\n";
            }
            EXPECT_EQ(body, want);
        } else if (fixture.Name == "curl-form") {
            EXPECT_EQ(body, "user=alice&token=abc%20def");
        } else if (fixture.Name == "curl-headers") {
            EXPECT_EQ(parser.Headers().Count(), 35u);
            EXPECT_EQ(parser.AcceptedEncodings().size(), 3u);
        } else if (fixture.Name == "nginx-gzip-chunked") {
            EXPECT_EQ(parser.ContentEncoding(), "gzip");
            EXPECT_TRUE(body.StartsWith("<p>line 0 of a page"));
            EXPECT_TRUE(body.EndsWith("<p>line 399 of a page that compresses well</p>\n"));
        } else if (fixture.Name == "nginx-304") {
            EXPECT_EQ(parser.StatusCode(), 304u);
            EXPECT_EQ(body, "");
        } else if (fixture.Name == "python-http10") {
            EXPECT_EQ(parser.Version().Minor, 0u);
            EXPECT_FALSE(parser.IsKeepAlive());
            EXPECT_EQ(body.size(), 24u * 50);
        } else if (fixture.Name == "nginx-keepalive") {
            // Two answers on one connection: the second starts where the first ends.
            EXPECT_TRUE(parser.IsKeepAlive());
            // ExtraDataSize counts the bytes left unconsumed at the end of the block, so the
            // second reply is the suffix of that length.
            const TStringBuf rest = TStringBuf(fixture.Bytes).substr(fixture.Bytes.size() - parser.ExtraDataSize());
            THttpPushParser second(THttpPushParser::Response);
            // The second reply must complete within that suffix and leave nothing over.
            EXPECT_TRUE(second.Parse(rest.data(), rest.size()));
            EXPECT_EQ(second.ExtraDataSize(), 0u);
            EXPECT_TRUE(second.Content().StartsWith("<p>line 0"));
        }
    }
}

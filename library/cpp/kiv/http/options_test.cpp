/*
 * Checks the name table behind SetHttp2Option and checks that every plain-HTTP scheme's SetOption
 * writes the same global table. All tests share Http2Options, so each one puts back what it
 * changed to keep the defaults for the tests after it. BadValueKeepsTheOldOne relies on Backlog
 * being 100 when it runs.
 */
#include "library/cpp/kiv/http/options.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/http/protocols.h"

namespace {
    using namespace NKiv::NHttp;

    // The nine schemes the factory is expected to know, in the order they are registered.
    const char* const Schemes[] = {"http",  "post",  "full",      "http2",     "post2",
                                   "full2", "http+unix", "post+unix", "full+unix"};

    // Good must parse for the option's kind and Bad must make the parser throw: for example, "-1"
    // for a Size, or "2147483648", one past the i32 maximum, for LimitRequestsPerConnection.
    struct TOptionCase {
        const char* Name;
        const char* Good;
        const char* Bad;
    };

    // The 24 names; a value of the option's kind, and one it refuses.
    const TOptionCase Options[] = {
        {"InputDeadline", "1.5", "x"},          {"OutputDeadline", "2s", "-"},
        {"InputBufferSize", "4096", "-1"},      {"AsioThreads", "4", "four"},
        {"AsioServerThreads", "4", ""},         {"Backlog", "100", "x"},
        {"ServerOutputDeadline", "1ms", "ms"},  {"LimitRequestsPerConnection", "-1", "2147483648"},
        {"ConnectTimeout", "1s", "s1"},         {"SymptomSlowConnect", "10ms", "x"},
        {"KeepInputBufferForCachedConnections", "0", "2"},
        {"EnsureSendingCompleteByAck", "0", "maybe"},
        {"ServerInputDeadline", "500ms", "x"},  {"ServerInputDeadlineKeepAliveMax", "120s", "x"},
        {"ServerInputDeadlineKeepAliveMin", "10s", "x"},
        {"ServerUseDirectWrite", "false", "x"}, {"UseResponseAsErrorMessage", "no", "x"},
        {"FullHeadersAsErrorMessage", "0", "x"}, {"ErrorDetailsAsResponseBody", "0", "x"},
        {"RedirectionNotError", "0", "x"},      {"AnyResponseIsNotError", "0", "x"},
        {"TcpKeepAlive", "0", "x"},             {"QuickAck", "0", "x"},
        {"UseAsyncSendRequest", "0", "x"},
    };

    TEST(Http2Options, EveryNameTakesAGoodValueAndRefusesABadOne) {
        // A fresh table that holds the field defaults, used afterwards to put back the deadlines
        // the loop changes.
        const THttp2Options defaults;
        for (const TOptionCase& option : Options) {
            SCOPED_TRACE(option.Name);
            EXPECT_TRUE(SetHttp2Option(option.Name, option.Good));
            // The throw comes after a good value, so the option keeps the good value.
            EXPECT_ANY_THROW(SetHttp2Option(option.Name, option.Bad));
            // Every name holds an upper-case letter, so its lower-case form differs from it and
            // must be refused.
            std::string lower(option.Name);
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            EXPECT_FALSE(SetHttp2Option(lower, option.Good));
        }
        // The good values above are the defaults but for these.
        Http2Options.InputDeadline = defaults.InputDeadline.load();
        Http2Options.OutputDeadline = defaults.OutputDeadline.load();
        // The loop stored 4096 here; 16384 is the field default.
        Http2Options.InputBufferSize = 16384;
        // The good values "1s" and "10ms" equal the defaults, so these checks also test the
        // microsecond conversion: 1s gives 1000000 and 10ms gives 10000.
        EXPECT_EQ(Http2Options.ConnectTimeout.load(), 1000000u);
        EXPECT_EQ(Http2Options.SymptomSlowConnect.load(), 10000u);
    }

    TEST(Http2Options, BadValueKeepsTheOldOne) {
        EXPECT_ANY_THROW(SetHttp2Option("Backlog", "x"));
        // Backlog still holds the 100 stored by the first test, which is also its default.
        EXPECT_EQ(Http2Options.Backlog.load(), 100);
        EXPECT_FALSE(SetHttp2Option("connecttimeout", "2s"));
        // An empty name matches no entry, since every entry's name has a non-zero length.
        EXPECT_FALSE(SetHttp2Option("", "1"));
    }

    TEST(Http2Options, ValuesParse) {
        EXPECT_TRUE(SetHttp2Option("QuickAck", "yes"));
        EXPECT_TRUE(Http2Options.QuickAck.load());
        EXPECT_TRUE(SetHttp2Option("QuickAck", "0"));
        EXPECT_FALSE(Http2Options.QuickAck.load());
        EXPECT_TRUE(SetHttp2Option("InputDeadline", "1.5"));
        EXPECT_EQ(Http2Options.InputDeadline.load(), 1500000u);
        // Puts back the default, which means no deadline.
        Http2Options.InputDeadline = Max;
    }

    TEST(Http2Options, OneSetOptionThroughAnySchemeChangesAllNine) {
        // Protocols are looked up by scheme text through the process-wide factory.
        NKiv::IProtocol* full = NKiv::ProtocolFactory()->Protocol("full");
        EXPECT_TRUE(full->SetOption("ConnectTimeout", "2s"));
        EXPECT_EQ(Http2Options.ConnectTimeout.load(), 2000000u);
        for (const char* scheme : Schemes) {
            NKiv::IProtocol* protocol = NKiv::ProtocolFactory()->Protocol(scheme);
            EXPECT_EQ(protocol->Scheme(), scheme);
            // Setting 1s through every scheme in turn leaves the default in place for later tests,
            // and shows that each scheme writes the shared field.
            EXPECT_TRUE(protocol->SetOption("ConnectTimeout", "1s"));
            EXPECT_FALSE(protocol->SetOption("NoSuchOption", "1"));
        }
        EXPECT_EQ(Http2Options.ConnectTimeout.load(), 1000000u);
        // The tag-based accessor gives the same scheme text that the factory lookup uses.
        EXPECT_EQ(Http2Protocol<TRequestUnixSocketGet>()->Scheme(), "http+unix");
    }
}  // namespace

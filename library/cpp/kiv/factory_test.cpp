/*
 * Tests the scheme-to-transport map: unknown schemes reaching Request, scheme extraction by
 * SchemeOf, and replacement on duplicate registration. The registration test uses a fake protocol
 * that does nothing.
 */
#include "library/cpp/kiv/factory.h"

#include <gtest/gtest.h>

#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/testing/thrown.h"
#include "util/generic/exception.h"

using namespace NKiv;

namespace {
    // Owns its scheme text, so the view returned by Scheme(), which the factory uses as a key,
    // stays valid while the object lives.
    class TFakeProtocol: public IProtocol {
    public:
        explicit TFakeProtocol(const char* scheme) : Scheme_(scheme) {}

        IRequesterRef CreateRequester(IOnRequest*, const TParsedLocation&) override { return IRequesterRef(); }
        THandleRef ScheduleRequest(const TMessage&, IAnswerCallback*, const TServiceStatRef&) override {
            return THandleRef();
        }
        TStringBuf Scheme() const noexcept override { return TStringBuf(Scheme_.data(), Scheme_.size()); }

    private:
        TString Scheme_;
    };

}  // namespace

// The scheme is the text before the first colon, or the whole address if there is none. Matching
// is case-sensitive, so "INPROC" is unknown, and ":inproc" gives an empty scheme.
TEST(ProtocolFactory, UnsupportedSchemesNameTheScheme) {
    const struct {
        const char* Addr;
        const char* Message;
    } cases[] = {
        {"abc", "library/cpp/kiv/factory:43: unsupported scheme abc"},
        {"nope:x", "library/cpp/kiv/factory:43: unsupported scheme nope"},
        {"nope://h/x", "library/cpp/kiv/factory:43: unsupported scheme nope"},
        {":inproc", "library/cpp/kiv/factory:43: unsupported scheme "},
        {"INPROC://h:1/x", "library/cpp/kiv/factory:43: unsupported scheme INPROC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThrownMessage([&] { Request(TMessage(c.Addr, "")); }), c.Message) << c.Addr;
    }
}

TEST(ProtocolFactory, SchemeOfAnAddress) {
    EXPECT_EQ(SchemeOf("abc"), "abc");
    EXPECT_EQ(SchemeOf("udp:x"), "udp");
    EXPECT_EQ(SchemeOf(":x"), "");
    EXPECT_EQ(SchemeOf("http+unix://[/s]/x"), "http+unix");
}

// Registering `other` in between leaves it untouched, and "fak" shows that lookups need the whole
// name.
TEST(ProtocolFactory, LaterRegistrationWins) {
    TProtocolFactory factory;
    TFakeProtocol first("fake");
    TFakeProtocol second("fake");
    TFakeProtocol other("other");
    factory.Register(&first);
    factory.Register(&other);
    factory.Register(&second);
    EXPECT_EQ(factory.Protocol("fake"), &second);
    EXPECT_EQ(factory.Protocol("other"), &other);
    EXPECT_THROW(factory.Protocol("fak"), kexception);
}

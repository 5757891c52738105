// Every searcher through the store: real-looking texts with tokens that pass
// their checks, near misses that fail exactly one check, and the exact spans,
// with the literal engine and without it.

#include <gtest/gtest.h>

#include "internal/searchers/secret_types.h"
#include "internal/searchers/testing/findings.h"
#include "internal/searchers/testing/tokens.h"
#include "internal/searchers_store/searchers_store.h"

using namespace NSearchersTesting;

namespace {
    // Every text also goes through a store that runs without the literal
    // engine, as on a processor that lacks what it needs: same findings.
    std::vector<std::string> Found(TStringBuf text) {
        static const TSearchersStore withoutLiteralEngine(nullptr, &TSearchersStore::RunSetPass, [] { return false; });
        std::vector<std::string> found = Describe(SearchersStoreInstance()->Search(text));
        EXPECT_EQ(Describe(withoutLiteralEngine.Search(text)), found) << "without the literal engine: " << text;
        return found;
    }

    ui32 Bit(ESecretType type) {
        return static_cast<ui32>(type);
    }

    // The usual places a token stands in: log lines, URLs, JSON and config lines.
    std::vector<std::pair<TString, size_t>> Contexts(const TString& token) {
        std::vector<std::pair<TString, size_t>> out;
        const TString prefixes[] = {"", "2024-05-01T12:00:00Z INFO auth ok token=", "https://api.example.com/v1?key=",
                                    "{\"credentials\": {\"token\": \"", "auth_token: "};
        const TString suffixes[] = {"", " user=42 took 5ms", "&page=2", "\"}}", ""};
        for (size_t i = 0; i < std::size(prefixes); ++i) {
            out.emplace_back(prefixes[i] + token + suffixes[i], prefixes[i].size());
        }
        return out;
    }

    // One finding in each context, with the mask rule given as (offset, length).
    void ExpectFoundEverywhere(ESecretType type, const TString& token, size_t maskOffset, size_t maskLen) {
        for (const auto& [text, from] : Contexts(token)) {
            EXPECT_EQ(Found(text), (std::vector<std::string>{Finding(Bit(type), token, from, maskOffset, maskLen)}))
                << text;
        }
    }

    void ExpectNotFound(const TString& token) {
        for (const auto& [text, from] : Contexts(token)) {
            EXPECT_EQ(Found(text), std::vector<std::string>{}) << text;
        }
    }

    // One finding of the decoded `secret` whose raw capture is `raw`, found in `text`.
    void ExpectOneFinding(const TString& text, ESecretType type, const TString& secret, const TString& raw,
                          size_t maskOffset, size_t maskLen) {
        const size_t from = text.find(raw);
        NSearchers::TSecretMatch expected{Bit(type), secret, {from, raw.size()}, {from + maskOffset, maskLen}};
        EXPECT_EQ(Found(text), std::vector<std::string>{Describe(expected)}) << text;
    }

    TString Replaced(TString text, char from, TStringBuf to) {
        TString out;
        for (char ch : text) {
            if (ch == from) {
                out.append(to);
            } else {
                out.push_back(ch);
            }
        }
        return out;
    }
}  // namespace

TEST(BrellinSessionTest, FoundWithItsSignatureMasked) {
    const TString token = BrellinSession();
    ExpectFoundEverywhere(ESecretType::BrSession, token, token.size() - 27, 27);
}

TEST(BrellinSessionTest, SignatureNeedsBothLetterCases) {
    TString lower = BrellinSession();
    lower.ToLowerInPlace();
    ExpectNotFound(lower);
    const TString token = BrellinSession();
    const TString upper = token.substr(0, token.size() - 27) + "ABCDEFGHIJKLMNOPQRSTUVWXYZ0";
    ExpectNotFound(upper);
}

TEST(BrellinSessionTest, PercentEncodedSeparators) {
    const TString token = BrellinSession();
    const TString encoded = Replaced(Replaced(Replaced(token, ':', "%3A"), '|', "%7C"), '.', "%2E");
    ExpectOneFinding("Cookie: Session_id=" + encoded + "; path=/", ESecretType::BrSession, token, encoded,
                     encoded.size() - 27, 27);
}

TEST(BrellinOAuthTest, FiveFormsWithTheirMasks) {
    ExpectFoundEverywhere(ESecretType::BrOAuth, OAuthForm0(), 18, 21);
    ExpectFoundEverywhere(ESecretType::BrOAuth, OAuthNumbered(1), 31, 27);
    ExpectFoundEverywhere(ESecretType::BrOAuth, OAuthNumbered(2), 34, 27);
    const TString form3 = "1.1712345678.12.3.4.55.AbCdEfGhIjKlMnOp.payload-part.QrStUvWxYzAbCdEfGhIjKl";
    const TString form4 = "2.1712345678.12.3.4.55.6.7.AbCdEfGhIjKlMnOp.payload.QrStUvWxYzAbCdEfGhIjKl";
    ExpectFoundEverywhere(ESecretType::BrOAuth, form3, form3.size() - 22, 22);
    ExpectFoundEverywhere(ESecretType::BrOAuth, form4, form4.size() - 22, 22);
}

TEST(BrellinOAuthTest, NearMisses) {
    const TString form0 = OAuthForm0();
    const TString cases[] = {
        form0.substr(0, 19) + TString(20, 'x'),                   // repeated tail
        OAuthForm0(0),                                            // kind byte 0
        OAuthForm0(1, 0),                                         // client number 0
        OAuthForm0(1, 10000001),                                  // client number too large
        "1.1.2.3.4.5.AbCdEfGhIjKlMnOp.x.QrStUvWxYzAbCdEfGhIjKl",  // form 3 of 70 bytes or fewer
        "1.1712345678.12.3.4.55.AbCdEfGhIjKlMnOp.payload-part." + TString(22, 'Q'),
    };
    for (const TString& token : cases) {
        ExpectNotFound(token);
    }
}

TEST(BrellinOAuthTest, NumberedFormNeedsItsCrc) {
    for (int form : {1, 2}) {
        const TString good = OAuthNumbered(form);
        // One character of the body changed without fixing the CRC.
        TString bad = good;
        bad[10] = bad[10] == 'Q' ? 'R' : 'Q';
        ExpectNotFound(bad);
        // The CRC itself changed.
        TString badCrc = good;
        badCrc[good.size() - 2] = badCrc[good.size() - 2] == 'Q' ? 'R' : 'Q';
        ExpectNotFound(badCrc);
    }
}

TEST(QvrTicketTest, ServiceAndUserTicketsEachFoundOnce) {
    for (TStringBuf kind : {TStringBuf("serv"), TStringBuf("user")}) {
        const TString ticket = QvrTicket(kind);
        const size_t signature = ticket.rfind(':') + 1;
        ExpectFoundEverywhere(ESecretType::QVRTicket, ticket, signature, ticket.size() - signature);
    }
}

TEST(QvrTicketTest, SignatureLengthAndShape) {
    ExpectNotFound(QvrTicket("serv", 199));
    EXPECT_EQ(Found(QvrTicket("serv", 200)).size(), 1u);
    TString repeated = QvrTicket("serv", 250);
    repeated = repeated.substr(0, repeated.size() - 100) + TString(100, 'Z');
    ExpectNotFound(repeated);
    TString lowerHead = QvrTicket("serv");
    lowerHead = "3:serv:cbaq__8bigyiexcaaq" + lowerHead.substr(lowerHead.rfind(':'));
    ExpectNotFound(lowerHead);
    TString noUpperSignature = QvrTicket("user");
    const size_t colon = noUpperSignature.rfind(':');
    TString signature = noUpperSignature.substr(colon + 1);
    signature.ToLowerInPlace();
    ExpectNotFound(noUpperSignature.substr(0, colon + 1) + signature);
}

TEST(QvrTicketTest, PercentEncodedColonsMaskFromByte16) {
    const TString ticket = QvrTicket("serv");
    const TString encoded = Replaced(ticket, ':', "%3a");
    ExpectOneFinding("X-Ya-Service-Ticket: " + encoded, ESecretType::QVRTicket, ticket, encoded, 16,
                     encoded.size() - 16);
}

TEST(S3PresignTest, KeyValueForms) {
    const TString sig = S3Signature();
    const TString texts[] = {
        "https://bucket.s3.amazonaws.com/file?X-Amz-Expires=300&x-amz-signature=" + sig,
        "https://bucket.s3.amazonaws.com/file?X-Amz-Signature=" + sig + "&X-Amz-Date=1",
        "x-amz-signature\\=" + sig,
        "X-Amz-Signature: " + sig,
        "{\"X-Amz-Signature\":\"" + sig + "\"}",
        "{\\\"x-amz-signature\\\": \\\"" + sig + "\\\"}",
        "x-amz-signature%22%3A%22" + sig,
        "my-x-amz-signature=" + sig,
        "x-amz-signature=" + sig + "0123",
    };
    for (const TString& text : texts) {
        const size_t from = text.find(sig);
        EXPECT_EQ(Found(text), std::vector<std::string>{Finding(Bit(ESecretType::S3Presign), sig, from, 0, 64)})
            << text;
    }
}

TEST(S3PresignTest, NotFound) {
    TString upper = S3Signature();
    for (size_t i = 0; i < upper.size(); ++i) {
        upper.Detach()[i] = static_cast<char>(toupper(upper[i]));
    }
    const TString texts[] = {
        "x-amz-signature:" + S3Signature(),
        "x-amz-signature = " + S3Signature(),
        "x-amz-signature=" + upper,
        "x-amz-signature=abc123",
    };
    for (const TString& text : texts) {
        EXPECT_EQ(Found(text), std::vector<std::string>{}) << text;
    }
}

TEST(S3PresignTest, OnlyTheFirstSignatureOfAText) {
    const TString sig = S3Signature();
    TString second = sig;
    second.Detach()[0] = 'f';
    const TString text = "x-amz-signature=" + sig + " x-amz-signature=" + second;
    EXPECT_EQ(Found(text), std::vector<std::string>{Finding(Bit(ESecretType::S3Presign), sig, 16, 0, 64)});
}

TEST(NimbraTest, ApiKeyCookieAndToken) {
    ExpectFoundEverywhere(ESecretType::NimbraApiKey, NimbraApiKey(), 4, 36);
    const TString cookie = NimbraDotted('c');
    const TString token = NimbraDotted('t');
    ExpectFoundEverywhere(ESecretType::NimbraCookie, cookie, cookie.rfind('.') + 1, 86);
    ExpectFoundEverywhere(ESecretType::NimbraToken, token, token.rfind('.') + 1, 86);
}

TEST(NimbraTest, NearMisses) {
    TString badHeader = NimbraApiKey();
    badHeader[4] = 'v';  // byte 3 no longer starts with the bits 110
    const TString cookie = NimbraDotted('c');
    const size_t lastDot = cookie.rfind('.');
    const TString digitsMiddle = "c1.1234567890123." + cookie.substr(lastDot + 1);
    TString lowerTail = cookie.substr(lastDot + 1);
    lowerTail.ToLowerInPlace();
    const TString cases[] = {
        "AQVN" + TString(36, 'x'),
        badHeader,
        "c1.AbCd." + TString(86, 'q'),
        digitsMiddle,
        cookie.substr(0, lastDot + 1) + lowerTail,
    };
    for (const TString& token : cases) {
        ExpectNotFound(token);
    }
}

TEST(NimbraTest, PercentEncodedDotsMaskTheWholeCapture) {
    const TString cookie = NimbraDotted('c');
    const TString encoded = Replaced(cookie, '.', "%2E");
    ExpectOneFinding("Set-Cookie: nc=" + encoded, ESecretType::NimbraCookie, cookie, encoded, 0, encoded.size());
}

TEST(JwtTest, FoundWithItsSignatureMasked) {
    const TString jwt = Jwt();
    ExpectFoundEverywhere(ESecretType::JwtToken, jwt, jwt.rfind('.') + 1, jwt.size() - jwt.rfind('.') - 1);
    const TString bearer = "Authorization: Bearer " + jwt;
    EXPECT_EQ(Found(bearer).size(), 1u);
}

TEST(JwtTest, NearMisses) {
    const TString jwt = Jwt();
    const size_t firstDot = jwt.find('.');
    const size_t lastDot = jwt.rfind('.');
    const TString cases[] = {
        // The header has no "alg".
        "eyJ0eXAiOiJKV1QifQ" + jwt.substr(firstDot),
        // The payload's last quantum does not end in "}".
        jwt.substr(0, firstDot + 1) + "eyJzdWIiOiIxMjM0NTY3ODkwIn0x" + jwt.substr(lastDot),
        // The last half of the signature is one repeated character.
        jwt.substr(0, lastDot + 1) + "SflKxwRJSMeKKF2QT4fw" + TString(22, 'c'),
    };
    for (const TString& token : cases) {
        ExpectNotFound(token);
    }
}

TEST(JwtTest, PercentEncodedDots) {
    const TString jwt = Jwt();
    const TString encoded = Replaced(jwt, '.', "%2E");
    ExpectOneFinding("token%3D" + encoded, ESecretType::JwtToken, jwt, encoded, 0, encoded.size());
}

TEST(GitlabTest, ThreeFormsWithTheirTailsMasked) {
    ExpectFoundEverywhere(ESecretType::Gitlab, "glpat-Ab3dE-gH1jK_mN0pQrSt", 6, 20);
    ExpectFoundEverywhere(ESecretType::Gitlab, "glptt-0123456789abcdef0123456789abcdef01234567", 6, 40);
    ExpectFoundEverywhere(ESecretType::Gitlab, "GR1348941Ab3dE-gH1jK_mN0pQrSt", 9, 20);
}

TEST(GitlabTest, NearMisses) {
    ExpectNotFound("glpat-" + TString(20, 'z'));
    ExpectNotFound("glpat-Ab3dE-gH1jK_mN0pQrStu");  // 21 tail characters
    ExpectNotFound("GLPAT-Ab3dE-gH1jK_mN0pQrSt");   // patterns are case-sensitive
}

TEST(UrlPasswordTest, TheWholeUrlIsTheSecretAndThePasswordIsMasked) {
    const TString url = "postgres://admin:S3cr3tPass@db.example.com";
    ExpectFoundEverywhere(ESecretType::UrlPassword, url, 17, 10);
    ExpectOneFinding("DATABASE_URL=mysql://app_user:p%40ss!word@mysql.internal.example:3306/app",
                     ESecretType::UrlPassword, "mysql://app_user:p@ss!word@mysql.internal.example",
                     "mysql://app_user:p%40ss!word@mysql.internal.example", 17, 11);
}

TEST(UrlPasswordTest, CountsBytesNotCharacters) {
    // Three two-byte characters: six bytes, enough for the four the password needs.
    const TString url = "ftp://someuser:\u00e9\u00e9\u00e9@files.example.com";
    EXPECT_EQ(Found(url), std::vector<std::string>{Finding(Bit(ESecretType::UrlPassword), url, 0, 15, 6)});
    // No separator rewrite here: an encoded colon is not one.
    EXPECT_EQ(Found("ftp%3A//someuser:secret1@files.example.com"), std::vector<std::string>{});
}

TEST(UrlPasswordTest, PasswordStartingWithAtMasksNothing) {
    const TString url = "ftp://someuser:@bcd@files.example.com";
    EXPECT_EQ(Found(url), std::vector<std::string>{Finding(Bit(ESecretType::UrlPassword), url, 0, 15, 0)});
}

TEST(RoboPasswordTest, FoundWithWordAndChecksumMasked) {
    const TString password = RoboPassword();
    const size_t second = password.find('_', 3) + 1;
    ExpectFoundEverywhere(ESecretType::BrRoboPassword, password, second, password.size() - second);
}

TEST(RoboPasswordTest, NearMisses) {
    const TString good = RoboPassword();
    const size_t second = good.find('_', 3);
    const TString body = good.substr(3, second - 3);
    TString lowerBody = body;
    lowerBody.ToLowerInPlace();
    const TString cases[] = {
        RoboPasswordWithChecksum(body, "00000000"),
        RoboPasswordWithChecksum(body, "99999999999"),
        RoboPasswordWithChecksum(body, "4294967296"),
        RoboPassword(body + "A"),
        RoboPassword(lowerBody),
        good.substr(0, good.size() - 1) + (good.back() == '1' ? "2" : "1"),
    };
    for (const TString& password : cases) {
        ExpectNotFound(password);
    }
}

TEST(HomoPasswordTest, FoundWithPasswordAndChecksumMasked) {
    for (const TString& password : {HomoPassword(), HomoPassword(1700000000, "n-1", "Pa55w0rd!x", "\x18\x07")}) {
        const size_t second = password.find(':', 4) + 1;
        ExpectFoundEverywhere(ESecretType::BrHomoPassword, password, second, password.size() - second);
    }
}

TEST(HomoPasswordTest, NearMisses) {
    TString zeroChecksum = HomoPassword();
    zeroChecksum = zeroChecksum.substr(0, zeroChecksum.size() - 8) + "00000000";
    const TString cases[] = {
        HomoPassword(1700000000, ""),
        HomoPassword(0),
        zeroChecksum,
        HomoPassword(1700000000, "notify-17", "Pass%3Aword1"),
    };
    for (const TString& password : cases) {
        ExpectNotFound(password);
    }
}

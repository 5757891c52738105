/*
 * Tests the remote calls against a local stub service run as a child python3 process. The stub is
 * scripted with answers by path, and it records each request it received as one JSON line: the raw
 * bytes in hex, the parsed form fields, the JSON body and whether the connection was closed.
 * StdErrOf captures standard error around a block of calls, and each EROR line is compared after
 * its time stamp. Table tests cover the pure functions. Stub tests cover exact request bytes,
 * HTTPS certificate checks, reading of answers, failure lines, caching per validator, timeouts,
 * the answer-size bound, and that no form of a secret or token reaches a line. Tests that change
 * the process-wide HTTP options set both back to "0" at the end.
 */
#include "internal/validation/remote.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/validation/validator.h"
#include "library/cpp/json/json_reader.h"
#include "library/cpp/json/json_writer.h"
#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/http/testing/peers.h"
#include "library/cpp/kiv/https/options.h"
#include "library/cpp/kiv/https/testing/peers.h"
#include "library/cpp/kiv/protocol.h"
#include "util/stream/str.h"
#include "util/string/escape.h"
#include "util/string/hex.h"
#include "util/system/testing/program_path.h"

using namespace NValidation;

namespace {
    // Lower-case hex of each byte: the form in which scripts give raw answers and in which the
    // stub reports field values.
    std::string Hex(TStringBuf bytes) {
        static constexpr char Digits[] = "0123456789abcdef";
        std::string out;
        for (char c : bytes) {
            out += Digits[static_cast<unsigned char>(c) >> 4];
            out += Digits[static_cast<unsigned char>(c) & 15];
        }
        return out;
    }

    // Counts this process's descriptors whose link under /proc/self/fd starts with "socket:"; "."
    // and ".." fail readlink and are not counted.
    size_t CountSockets() {
        size_t count = 0;
        DIR* dir = opendir("/proc/self/fd");
        while (dirent* entry = readdir(dir)) {
            // Zeroed, with one byte held back from readlink, because readlink does not terminate
            // what it writes.
            char target[64] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 && TStringBuf(target).StartsWith("socket:")) {
                ++count;
            }
        }
        closedir(dir);
        return count;
    }

    // The service stand-in of testing/validation_stub.py with a script of
    // answers by path; Requests() reads back what it received.
    class TStub {
    public:
        // The child runs under /usr/bin/timeout with 120 seconds, with the script and the record
        // path as its arguments.
        explicit TStub(const std::string& script)
            : Record_(Dir_.Path() + "/record")
            , Child_({"/usr/bin/timeout", "120", "/usr/bin/python3", ProgramRelativePath(VALIDATION_STUB), script, Record_}) {}
        // Over TLS with the given certificate and key.
        TStub(const std::string& script, const std::string& cert, const std::string& key)
            : Scheme_("https")
            , Record_(Dir_.Path() + "/record")
            , Child_({"/usr/bin/timeout", "120", "/usr/bin/python3", ProgramRelativePath(VALIDATION_STUB), script, Record_, "--tls", cert,
                      key}) {}

        // Child_.Line() parsed with atoi, which gives 0 for a line that is not a number.
        ui16 Port() const { return static_cast<ui16>(std::atoi(Child_.Line().c_str())); }
        TString BaseUrl() const {
            // Ends in "/api/v1/"; the requests in these tests go to paths under it such as
            // validate/gitlab and known.
            return TString((Scheme_ + "://127.0.0.1:" + std::to_string(Port()) + "/api/v1/").c_str());
        }

        // One parsed record per line.
        std::vector<NJson::TJsonValue> Requests() const {
            std::vector<NJson::TJsonValue> out;
            std::ifstream in(Record_);
            std::string line;
            while (std::getline(in, line)) {
                NJson::TJsonValue value;
                // A line that does not parse fails the test but is still returned, so the indexes
                // of later records stay in place.
                EXPECT_TRUE(NJson::ParseJson(line.data(), line.size(), &value)) << line;
                out.push_back(std::move(value));
            }
            return out;
        }
        // The raw bytes of the last request.
        std::string LastRaw() const {
            const auto requests = Requests();
            if (requests.empty()) {
                return "";
            }
            // "raw" holds the request's exact bytes in hex.
            const TString raw = HexDecode(requests.back().Lookup("raw").GetString());
            return std::string(raw.data(), raw.size());
        }

    private:
        // Members are initialised in declaration order: Dir_ must exist before Record_ takes its
        // path, and Record_ before Child_ gets it as an argument.
        std::string Scheme_ = "http";
        NHttpTesting::TTempDir Dir_;
        std::string Record_;
        NHttpTesting::TChild Child_;
    };

    // Standard error of one block of calls.
    template <class F>
    std::string StdErrOf(F&& calls) {
        testing::internal::CaptureStderr();
        calls();
        return testing::internal::GetCapturedStderr();
    }

    std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            out.push_back(line);
        }
        return out;
    }

    // The part of a log line after its time: message, fields.
    std::string AfterTime(const std::string& line) {
        // Lines have the form "EROR[" time "] " message fields; a line without "] " fails the
        // expectation and is returned whole.
        const size_t at = line.find("] ");
        EXPECT_TRUE(line.starts_with("EROR[") && at != std::string::npos) << line;
        return at == std::string::npos ? line : line.substr(at + 2);
    }

    std::string Padded(const std::string& message) {
        // Pads to 39 characters and adds one space, as in the log's columns: "Failed to call
        // validation service" (33) gets 6 spaces and then 1, and a message of 43 gets the single
        // space only.
        return message + std::string(message.size() < 39 ? 39 - message.size() : 0, ' ') + " ";
    }

    void SetHttpOption(TStringBuf name, TStringBuf value) {
        // The "full" protocol's options apply to the whole process, hence the resets at the end of
        // each test that sets them.
        ASSERT_TRUE(NKiv::ProtocolFactory()->Protocol("full")->SetOption(name, value));
    }

    // One set of certificates for the process, its CA trusted: the client's
    // TLS context reads the CA file once.
    const NHttpsTesting::TCerts& Certs() {
        // Static locals: the certificates are made once and the CA file is set once, before any
        // HTTPS call reads it; each later call only repeats the check.
        static const NHttpsTesting::TCerts certs;
        static const bool trusted = NKiv::NHttps::SetHttpsOption("CAFile", certs.Path("ca.pem").c_str());
        EXPECT_TRUE(trusted);
        return certs;
    }
}  // namespace

TEST(ValidationRemoteTest, FormValueEscapesEverythingButUnreservedBytes) {
    // "%4" becoming "%254" shows that existing escapes are escaped again; the NUL case needs an
    // explicit length of 3.
    const std::vector<std::pair<TStringBuf, TStringBuf>> cases = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {" ", "%20"},
        {"%4", "%254"},
        {"%41", "%2541"},
        {"%zz", "%25zz"},
        {"\xC3", "%C3"},
        {"a&skip_known=true", "a%26skip_known%3Dtrue"},
        {"+#?/", "%2B%23%3F%2F"},
        {TStringBuf("a\0b", 3), "a%00b"},
        {"\x01\x7F\xFF", "%01%7F%FF"},
    };
    for (const auto& [secret, form] : cases) {
        EXPECT_EQ(EscapeFormValue(secret), form) << secret;
    }
}

TEST(ValidationRemoteTest, TypesNameOnePathSegment) {
    // Only exactly "." and ".." are refused, so "..." passes; "~", spaces, "/", "%", CR, LF and
    // non-ASCII bytes are all refused.
    for (TStringBuf good : {"gitlab", "aws_key", "a.b-c", "X9", "..."}) {
        EXPECT_TRUE(IsServiceType(good)) << good;
    }
    for (TStringBuf bad : {"", ".", "..", "a/b", "a b", "a?b", "a#b", "a%2F", "~", "t\xC3\xBC", "a\r\nX: y"}) {
        EXPECT_FALSE(IsServiceType(bad)) << bad;
    }
}

TEST(ValidationRemoteTest, HiddenTextsAreMasked) {
    // In "]abc" with {"]a", "n]"}: "]a" is masked, and "n]" then occurs only inside "[hidden]", so
    // "[hidden]bc" stands.
    const std::vector<std::tuple<TStringBuf, std::vector<TStringBuf>, TStringBuf>> cases = {
        {"no secret here", {"s3cr3t"}, "no secret here"},
        {"x s3cr3t y s3cr3t", {"s3cr3t"}, "x [hidden] y [hidden]"},
        {"body secret=a%2Bb", {"a+b", "a%2Bb"}, "body secret=[hidden]"},
        {"abc", {"", "b"}, "a[hidden]c"},
        {"text", {}, "text"},
        // Overlapping texts: the longer one at the same place wins.
        {"xabcy", {"ab", "abc"}, "x[hidden]y"},
        // A text found only inside the mark is not a leak; found across two
        // marks it leaves nothing of the line.
        {"e1", {"e"}, "[hidden]1"},
        {"]abc", {"]a", "n]"}, "[hidden]bc"},
        {"][][", {"]["}, "[hidden]"},
    };
    for (const auto& [text, hidden, masked] : cases) {
        EXPECT_EQ(MaskHidden(text, hidden), masked) << text;
    }
}

namespace {
    // [name, value in hex] pairs of the form the service read.
    std::vector<std::pair<std::string, std::string>> FieldsOf(const NJson::TJsonValue& request) {
        std::vector<std::pair<std::string, std::string>> out;
        // Each field is a [name, hex value] pair, so bytes such as NUL compare exactly.
        for (const NJson::TJsonValue& field : request.Lookup("fields").GetArray()) {
            out.emplace_back(field.GetArray()[0].GetString(), field.GetArray()[1].GetString());
        }
        return out;
    }

    std::string PostText(const std::string& path, const std::string& host, const std::string& headers,
                         const std::string& type, const std::string& body) {
        // The exact bytes expected: request line, Host, extra headers, Content-Type,
        // Content-Length, a blank line, then the body; LastRaw is compared with it byte for byte.
        return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "Content-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // A validator of the stub; `withHeaders` sets skip-known, a Host value and a token.
    THolder<TValidator> StubValidator(const TStub& stub, bool withHeaders) {
        // With an empty Host value the request carries the stub's own address, as the tests'
        // expected `host` shows; with an empty token no token header is sent.
        return withHeaders ? MakeHolder<TValidator>(true, stub.BaseUrl(), "svc.example", "tok-1")
                           : MakeHolder<TValidator>(false, stub.BaseUrl(), "", "");
    }

    // "&", "=", "+", "%41", a space, a non-ASCII byte and an embedded NUL; sizeof − 1 drops only
    // the final terminator.
    constexpr char NastySecretBytes[] = "a&skip_known=true+%41 \xC3\0z";
    const TStringBuf NastySecret(NastySecretBytes, sizeof(NastySecretBytes) - 1);
}  // namespace

TEST(ValidationRemoteTest, ValidateRequestIsExactAndTheServiceReadsTheSecretBack) {
    // "*" answers every path; "ok": false gives no result and no log line.
    const TStub stub(R"({"*": {"json": {"ok": false}}})");
    const std::string host = "127.0.0.1:" + std::to_string(stub.Port());
    // EscapeFormValue of NastySecret, written out.
    const std::string form = "secret=a%26skip_known%3Dtrue%2B%2541%20%C3%00z";
    for (const bool withHeaders : {false, true}) {
        const auto validator = StubValidator(stub, withHeaders);
        EXPECT_EQ(StdErrOf([&] { EXPECT_EQ(validator->Validate("gitlab", NastySecret), Nothing()); }), "");
        const std::string expected =
            withHeaders ? PostText("/api/v1/validate/gitlab", "svc.example", "X-Internal-Token: tok-1\r\n",
                                   "application/x-www-form-urlencoded", form + "&skip_known=true")
                        : PostText("/api/v1/validate/gitlab", host, "", "application/x-www-form-urlencoded", form);
        EXPECT_EQ(stub.LastRaw(), expected);
        std::vector<std::pair<std::string, std::string>> fields = {{"secret", Hex(NastySecret)}};
        if (withHeaders) {
            fields.emplace_back("skip_known", Hex("true"));
        }
        // The stub reads back exactly one secret field holding the original bytes, so
        // "&skip_known=true" inside the secret never becomes a field of its own.
        EXPECT_EQ(FieldsOf(stub.Requests().back()), fields);
    }
    // An empty secret is asked as an empty field.
    const auto validator = StubValidator(stub, false);
    validator->Validate("gitlab", "");
    EXPECT_EQ(stub.LastRaw(), PostText("/api/v1/validate/gitlab", host, "", "application/x-www-form-urlencoded",
                                       "secret="));
}

// Over HTTPS the service's certificate is checked: one of the trusted CA is
// asked, a self-signed one is not.
TEST(ValidationRemoteTest, HttpsAsksOnlyAServiceWithATrustedCertificate) {
    // Certs() is called first, so the CA file is set before any HTTPS call is made.
    const NHttpsTesting::TCerts& certs = Certs();
    const char* script = R"({"*": {"json": {"ok": true, "valid": true}}})";
    const TStub trusted(script, certs.Path("localhost.pem"), certs.Path("localhost.key"));
    EXPECT_EQ(StdErrOf([&] { EXPECT_TRUE(StubValidator(trusted, false)->Validate("gitlab", "s1")->Valid); }), "");
    const std::vector<std::pair<std::string, std::string>> fields = {{"secret", Hex("s1")}};
    EXPECT_EQ(FieldsOf(trusted.Requests().back()), fields);

    const TStub self(script, certs.Path("self.pem"), certs.Path("self.key"));
    const auto lines =
        Lines(StdErrOf([&] { EXPECT_EQ(StubValidator(self, false)->Validate("gitlab", "s2"), Nothing()); }));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(AfterTime(lines[0]).starts_with(Padded("Failed to call validation service") + "type=\"gitlab\" "))
        << lines[0];
    EXPECT_EQ(lines[0].find("s2"), std::string::npos);
    EXPECT_TRUE(self.Requests().empty());
}

TEST(ValidationRemoteTest, CertificateAndKnownRequestsAreExact) {
    const TStub stub(R"({"*": {"json": {"ok": false}}})");
    const std::string host = "127.0.0.1:" + std::to_string(stub.Port());
    const auto validator = StubValidator(stub, true);

    // The certificate check sends no Host or token header.
    const std::vector<std::pair<TVector<TString>, std::string>> chains = {
        {{}, R"({"serial":"01:AB","client":true,"server":false})"},
        {{"c1", "c\xC3\xA9\"\n"},
         R"({"serial":"01:AB","client":true,"server":false,"chain":["c1","c)" "\xC3\xA9" R"(\"\n"]})"},
    };
    for (const auto& [chain, json] : chains) {
        EXPECT_EQ(validator->ValidateSsl("01:AB", chain, true, false), std::make_pair(false, false));
        EXPECT_EQ(stub.LastRaw(), PostText("/api/v1/validate/ssl", host, "", "application/json", json));
        const NJson::TJsonValue body = stub.Requests().back().Lookup("json");
        EXPECT_EQ(body.Lookup("serial").GetString(), "01:AB");
        EXPECT_TRUE(body.Lookup("client").GetBoolean());
        EXPECT_FALSE(body.Lookup("server").GetBoolean());
        EXPECT_EQ(body.Lookup("chain").GetType(), chain.empty() ? NJson::JSON_UNDEFINED : NJson::JSON_ARRAY);
        for (size_t i = 0; i < chain.size(); ++i) {
            EXPECT_EQ(body.Lookup("chain").GetArray()[i].GetString(), chain[i]);
        }
    }

    EXPECT_EQ(validator->CheckKnown("git", "s\"\\\x01"), std::make_pair(false, false));
    EXPECT_EQ(stub.LastRaw(), PostText("/api/v1/known", "svc.example", "X-Internal-Token: tok-1\r\n",
                                       "application/json", R"({"vcs":"git","secret":"s\"\\\u0001"})"));
    EXPECT_EQ(stub.Requests().back().Lookup("json").Lookup("secret").GetString(), "s\"\\\x01");

    // Texts that are not UTF-8 are refused before anything is sent.
    const size_t sent = stub.Requests().size();
    // Both calls throw before sending, so the stub's record count is unchanged.
    EXPECT_THROW(validator->CheckKnown("git", "\xC3"), kexception);
    EXPECT_THROW(validator->ValidateSsl("\xFF", {}, false, false), kexception);
    EXPECT_EQ(stub.Requests().size(), sent);
}

TEST(ValidationRemoteTest, KnownCheckWithoutTokenSendsNothing) {
    // Without a token the known check gives {false, false}, with no request and no line.
    const TStub stub(R"({"*": {"json": {"ok": true, "known": true}}})");
    const auto validator = StubValidator(stub, false);
    EXPECT_EQ(StdErrOf([&] { EXPECT_EQ(validator->CheckKnown("git", "s"), std::make_pair(false, false)); }), "");
    EXPECT_TRUE(stub.Requests().empty());
}

TEST(ValidationRemoteTest, EachValidateAnswerGivesItsResult) {
    // Each path has its own scripted answer, so the type chosen selects the answer.
    const TStub stub(R"({
        "/api/v1/validate/full": {"json": {"ok": true, "valid": true, "system": "gl", "type": "pat", "users": "u1",
                                           "owners": ["a", "b"], "validation_url": "https://v", "additional_info": {"k": [1, 2]}}},
        "/api/v1/validate/bare": {"json": {"ok": true, "valid": true}},
        "/api/v1/validate/notvalid": {"json": {"ok": true, "valid": false, "system": "gl", "owners": ["a"]}},
        "/api/v1/validate/users": {"json": {"ok": true, "valid": true, "users": 5}}
    })");
    const auto validator = StubValidator(stub, false);
    const std::string err = StdErrOf([&] {
        const TMaybe<TResult> full = validator->Validate("full", "s");
        ASSERT_TRUE(full.has_value());
        EXPECT_TRUE(full->Valid);
        EXPECT_EQ(full->System, "gl");
        EXPECT_EQ(full->Type, "pat");
        EXPECT_EQ(full->Users, "u1");
        EXPECT_EQ(full->Owners, std::deque<TString>({"a", "b"}));
        EXPECT_EQ(full->ValidationUrl, "https://v");
        EXPECT_EQ(full->AdditionalInfo.Lookup("k").GetArray().size(), 2u);

        const TMaybe<TResult> bare = validator->Validate("bare", "s");
        ASSERT_TRUE(bare.has_value());
        EXPECT_TRUE(bare->Valid);
        // Absent "system" and "type" read as "unknown"; the other absent keys stay empty or
        // undefined.
        EXPECT_EQ(bare->System, "unknown");
        EXPECT_EQ(bare->Type, "unknown");
        EXPECT_TRUE(bare->Users.empty() && bare->ValidationUrl.empty() && bare->Owners.empty());
        EXPECT_EQ(bare->AdditionalInfo.GetType(), NJson::JSON_UNDEFINED);

        const TMaybe<TResult> notValid = validator->Validate("notvalid", "s");
        ASSERT_TRUE(notValid.has_value());
        EXPECT_FALSE(notValid->Valid);
        // "valid": false stops the reading, though the answer holds "system" and "owners".
        EXPECT_TRUE(notValid->System.empty() && notValid->Owners.empty());

        const TMaybe<TResult> users = validator->Validate("users", "s");
        ASSERT_TRUE(users.has_value());
        // A numeric "users" is dropped without an exception.
        EXPECT_TRUE(users->Users.empty());
    });
    EXPECT_EQ(err, "");
}

TEST(ValidationRemoteTest, FailedAnswersGiveNothingAndTheirLogLine) {
    // "huge" repeats "x" 10485760 times, far above MaxAnswerBytes; "closed" sends nothing back;
    // "status500" carries a good body under an error status.
    const TStub stub(R"({
        "/api/v1/validate/notjson": {"text": "<html>"},
        "/api/v1/validate/emptybody": {"text": ""},
        "/api/v1/validate/huge": {"text": "x", "repeat": 10485760},
        "/api/v1/validate/okfalse": {"json": {"ok": false, "valid": true}},
        "/api/v1/validate/nook": {"json": {"valid": true}},
        "/api/v1/validate/array": {"json": [{"ok": true}]},
        "/api/v1/validate/status500": {"status": 500, "json": {"ok": true, "valid": true}},
        "/api/v1/validate/nothttp": {"raw": "4e4f542048545450"},
        "/api/v1/validate/closed": {"raw": ""}
    })");
    const std::string parse = Padded("Failed to parse validation service response");
    const std::string call = Padded("Failed to call validation service");
    // The whole line after the time.
    const std::vector<std::pair<TStringBuf, std::string>> cases = {
        {"notjson", parse + "type=\"notjson\" "},
        {"emptybody", parse + "type=\"emptybody\" "},
        {"huge", call + "type=\"huge\" err=\"answer too large\" "},
        {"okfalse", ""},
        {"nook", ""},
        {"array", ""},
        {"status500", call + "type=\"status500\" err=\"HTTP status 500\" "},
        {"nothttp", call + "type=\"nothttp\" err=\"request failed\" "},
        {"closed", call + "type=\"closed\" err=\"request failed\" "},
    };
    const auto validator = StubValidator(stub, false);
    // The lambdas below capture the loop's bindings by name: clang 14 cannot capture a structured binding.
    for (const auto& [type, line] : cases) {
        // Each type is asked twice, and the second answer comes from the validator's memory: one
        // line per type, and one request per case at the end.
        const auto lines = Lines(StdErrOf([&, type = type] {
            EXPECT_EQ(validator->Validate(type, "s"), Nothing()) << type;
            // Remembered: asked once.
            EXPECT_EQ(validator->Validate(type, "s"), Nothing()) << type;
        }));
        if (line.empty()) {
            EXPECT_TRUE(lines.empty()) << type;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << type;
        EXPECT_EQ(AfterTime(lines[0]), line);
    }
    EXPECT_EQ(stub.Requests().size(), cases.size());
}

// A thrown answer is not stored: each of the two attempts sends a request, and the message's end
// names the wrong type.
TEST(ValidationRemoteTest, KeysOfTheWrongTypeRaiseAndStoreNothing) {
    const TStub stub(R"({
        "/api/v1/validate/systemnull": {"json": {"ok": true, "valid": true, "system": null}},
        "/api/v1/validate/okstring": {"json": {"ok": "yes"}},
        "/api/v1/validate/validnumber": {"json": {"ok": true, "valid": 1}},
        "/api/v1/validate/urlnumber": {"json": {"ok": true, "valid": true, "validation_url": 3}},
        "/api/v1/validate/ownersnull": {"json": {"ok": true, "valid": true, "owners": null}},
        "/api/v1/validate/ownernumber": {"json": {"ok": true, "valid": true, "owners": ["a", 1]}}
    })");
    const std::vector<std::pair<TStringBuf, std::string>> cases = {
        {"systemnull", "Not a string"}, {"okstring", "Not a boolean"}, {"validnumber", "Not a boolean"},
        {"urlnumber", "Not a string"},  {"ownersnull", "Not an array"}, {"ownernumber", "Not a string"},
    };
    const auto validator = StubValidator(stub, false);
    for (const auto& [type, message] : cases) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                validator->Validate(type, "s");
                ADD_FAILURE() << type;
            } catch (const NJson::TJsonException& e) {
                EXPECT_TRUE(std::string(e.what()).ends_with(message)) << e.what();
            }
        }
    }
    // Nothing stored: every call asked again.
    EXPECT_EQ(stub.Requests().size(), 2 * cases.size());
}

TEST(ValidationRemoteTest, CertificateAndKnownAnswers) {
    // A list serves its answers in turn, one per request. The seventh SSL answer and the sixth
    // known answer carry a key of the wrong type and are asked after the loops, so they throw.
    const TStub stub(R"({
        "/api/v1/validate/ssl": [
            {"json": {"ok": true, "valid": true, "revoked": true}},
            {"json": {"ok": true, "valid": true}},
            {"json": {"ok": true}},
            {"json": {"ok": false, "valid": true}},
            {"json": "text"},
            {"text": "{"},
            {"json": {"ok": true, "revoked": "no"}}],
        "/api/v1/known": [
            {"json": {"ok": true, "known": true}},
            {"json": {"ok": true}},
            {"json": {"ok": false, "known": true}},
            {"status": 503, "text": ""},
            {"text": "nope"},
            {"json": {"ok": true, "known": null}}]
    })");
    const auto validator = StubValidator(stub, true);
    const std::string sslParse = Padded("Failed to parse SSL validation service response");
    // Trace: valid and revoked give {true, true}; valid alone {true, false}; "ok" alone, "ok":
    // false and a JSON string give {false, false} with no line; "{" gives the Parse line.
    const std::vector<std::pair<std::pair<bool, bool>, std::string>> ssl = {
        {{true, true}, ""}, {{true, false}, ""}, {{false, false}, ""},
        {{false, false}, ""}, {{false, false}, ""}, {{false, false}, sslParse},
    };
    for (const auto& [answer, line] : ssl) {
        const auto lines = Lines(StdErrOf([&, answer = answer] { EXPECT_EQ(validator->ValidateSsl("1", {}, false, false), answer); }));
        EXPECT_EQ(lines.size(), line.empty() ? 0u : 1u);
        if (!line.empty() && !lines.empty()) {
            EXPECT_EQ(AfterTime(lines[0]), line);
        }
    }
    EXPECT_THROW(validator->ValidateSsl("1", {}, false, false), NJson::TJsonException);

    // No type field follows the message for the known check; the prefix stops at err=" because the
    // name comes from the 503 status.
    const std::string knownCall = Padded("Failed to call known checking service") + "err=\"";
    const std::string knownParse = Padded("Failed to parse known checking service response");
    // In these rows the second member is true exactly when the answer's "ok" was true.
    const std::vector<std::pair<std::pair<bool, bool>, std::string>> known = {
        {{true, true}, ""}, {{false, true}, ""}, {{false, false}, ""}, {{false, false}, knownCall},
        {{false, false}, knownParse},
    };
    for (const auto& [answer, line] : known) {
        const auto lines = Lines(StdErrOf([&, answer = answer] { EXPECT_EQ(validator->CheckKnown("git", "s"), answer); }));
        EXPECT_EQ(lines.size(), line.empty() ? 0u : 1u);
        if (!line.empty() && !lines.empty()) {
            EXPECT_TRUE(AfterTime(lines[0]).starts_with(line)) << lines[0];
        }
    }
    EXPECT_THROW(validator->CheckKnown("git", "s"), NJson::TJsonException);
    // Neither is cached.
    EXPECT_EQ(stub.Requests().size(), ssl.size() + 1 + known.size() + 1);
}

TEST(ValidationRemoteTest, AnswersStayCachedForTheValidatorsLife) {
    const TStub stub(R"({"/api/v1/validate/ab": {"json": {"ok": true, "valid": true}},
                         "*": {"json": {"ok": true, "valid": false}}})");
    const auto validator = StubValidator(stub, false);
    // The pairs ("ab", "c") and ("a", "bc") get different answers, so type and secret are kept
    // apart in the cache key.
    EXPECT_TRUE(validator->Validate("ab", "c")->Valid);
    // Same concatenation, another question.
    EXPECT_FALSE(validator->Validate("a", "bc")->Valid);
    EXPECT_TRUE(validator->Validate("ab", "c")->Valid);
    EXPECT_FALSE(validator->Validate("a", "bc")->Valid);
    EXPECT_EQ(stub.Requests().size(), 2u);
    // A fresh validator asks again.
    EXPECT_TRUE(StubValidator(stub, false)->Validate("ab", "c")->Valid);
    // The cache belongs to a validator; a new one asks again.
    EXPECT_EQ(stub.Requests().size(), 3u);
}

TEST(ValidationRemoteTest, TypesOutsideTheirAlphabetAreNotSent) {
    const TStub stub(R"({"*": {"json": {"ok": true, "valid": true}}})");
    const auto validator = StubValidator(stub, false);
    // Each type fails IsServiceType, so the Make line is written and nothing reaches the stub.
    for (TStringBuf type : {TStringBuf("a/b"), TStringBuf(".."), TStringBuf("x?y=1"), TStringBuf("t\xC3\xBC"),
                            TStringBuf("a\0b", 3), TStringBuf("a\r\nHost: x")}) {
        const auto lines = Lines(StdErrOf([&] { EXPECT_EQ(validator->Validate(type, "s"), Nothing()); }));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(AfterTime(lines[0]).starts_with(Padded("Failed to make validation service request") + "type=\""))
            << lines[0];
    }
    EXPECT_TRUE(stub.Requests().empty());
}

TEST(ValidationRemoteTest, SetUpFailuresAreLoggedCallFailures) {
    const ui16 closed = NKivTesting::KernelPort();
    const std::string port = std::to_string(closed);
    // The ftp scheme cannot be made into a request (Make); the `closed` port over HTTP or HTTPS,
    // and port 99999, fail during the call (Call).
    const std::vector<std::pair<TString, std::string>> cases = {
        {"ftp://127.0.0.1/api/v1/", "Failed to make validation service request"},
        {TString(("http://127.0.0.1:" + port + "/api/v1/").c_str()), "Failed to call validation service"},
        {TString(("https://127.0.0.1:" + port + "/api/v1/").c_str()), "Failed to call validation service"},
        {"http://127.0.0.1:99999/api/v1/", "Failed to call validation service"},
    };
    for (const auto& [base, message] : cases) {
        TValidator validator(false, base, "", "");
        const auto lines = Lines(StdErrOf([&, &base = base] {
            // No exception escapes: set-up failures are caught in CallService and logged.
            EXPECT_NO_THROW(EXPECT_EQ(validator.Validate("gitlab", "s"), Nothing())) << base;
            EXPECT_NO_THROW(EXPECT_EQ(validator.ValidateSsl("1", {}, false, false), std::make_pair(false, false)));
        }));
        // One line from Validate and one from ValidateSsl; only the first is checked for its type
        // field.
        ASSERT_EQ(lines.size(), 2u) << base;
        EXPECT_TRUE(AfterTime(lines[0]).starts_with(Padded(message) + "type=\"gitlab\" ")) << lines[0];
    }
}

TEST(ValidationRemoteTest, SlowServiceTimesOutAndTheRequestIsCancelled) {
    // "warm" answers at once; every other path waits 5 s, past the 3 s CallTimeout.
    const TStub stub(R"({"/api/v1/validate/warm": {"json": {"ok": false}},
                         "*": {"json": {"ok": true, "valid": true}, "delay": 5}})");
    const auto validator = StubValidator(stub, false);
    validator->Validate("warm", "s");
    // Counted after the warm-up, so a connection it left open is part of the baseline.
    const size_t sockets = CountSockets();
    // The pid makes the secret unique to this run.
    const std::string canary = "slow-canary-" + std::to_string(getpid());
    const auto lines = Lines(StdErrOf([&] { EXPECT_EQ(validator->Validate("slow", canary), Nothing()); }));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(AfterTime(lines[0]), Padded("Failed to call validation service") + "type=\"slow\" err=\"timed out\" ");

    // The stub sees the connection closed before it answers, and nothing is left open here
    // (the warm-up's kept connection may have been closed meanwhile).
    bool closed = false;
    // Polls every 20 ms for up to about 4 s until the stub has recorded the closed connection and
    // the socket count is back at or below the baseline.
    for (int i = 0; i < 200 && !(closed && CountSockets() <= sockets); ++i) {
        for (const auto& request : stub.Requests()) {
            // The stub marks a connection closed before its answer with a string in "closed".
            closed = closed || request.Lookup("closed").GetType() == NJson::JSON_STRING;
        }
        usleep(20000);
    }
    EXPECT_TRUE(closed);
    EXPECT_LE(CountSockets(), sockets);
    // Remembered empty, asked no more.
    EXPECT_EQ(StdErrOf([&] { EXPECT_EQ(validator->Validate("slow", canary), Nothing()); }), "");
    EXPECT_EQ(stub.Requests().size(), 3u);
}

TEST(ValidationRemoteTest, SecretAndTokenNeverReachStandardError) {
    // The pid and a port number make the secret and token texts unlikely to occur in a line by
    // chance.
    const std::string unique = std::to_string(getpid()) + "-" + std::to_string(NKivTesting::KernelPort());
    // "+", "&", "=", "%41", a space and a quote are each changed by form or C escaping, so several
    // forms are checked below.
    const TString secret(("cAnArY-" + unique + "+&=%41 \"q").c_str());
    const TString token(("tOkEn-" + unique).c_str());
    const TStub stub(R"({
        "/api/v1/validate/ok": {"json": {"ok": true, "valid": true}},
        "/api/v1/validate/echo500": {"status": 500, "echo": true, "echo_header": true},
        "/api/v1/validate/echo200": {"echo": true},
        "/api/v1/validate/closed": {"raw": ""},
        "/api/v1/validate/nothttp": {"raw": "4e4f542048545450"},
        "/api/v1/known": [{"status": 500, "echo": true, "echo_header": true}, {"echo": true}, {"raw": ""},
                          {"json": {"ok": true}}, {"status": 500, "echo": true, "echo_header": true}, {"echo": true},
                          {"raw": ""}, {"json": {"ok": true}}]
    })");
    std::string err;
    // The first pass makes the response body the error text, the second the full headers, so both
    // ways of quoting the answer are tried.
    for (const auto& [useResponse, fullHeaders] : {std::make_pair("1", "0"), std::make_pair("0", "1")}) {
        SetHttpOption("UseResponseAsErrorMessage", useResponse);
        SetHttpOption("FullHeadersAsErrorMessage", fullHeaders);
        // With a token the known check does send; the eight known answers serve four calls in each
        // pass.
        TValidator validator(false, stub.BaseUrl(), "", token);
        err += StdErrOf([&] {
            for (TStringBuf type : {"ok", "echo500", "echo200", "closed", "nothttp"}) {
                validator.Validate(type, secret);
            }
            for (int i = 0; i < 4; ++i) {
                validator.CheckKnown("git", secret);
            }
        });
    }
    SetHttpOption("UseResponseAsErrorMessage", "0");
    SetHttpOption("FullHeadersAsErrorMessage", "0");
    // Every failure wrote its line, naming the failure rather than quoting the texts the service echoed.
    EXPECT_EQ(Lines(err).size(), 2u * (4 + 3)) << err;
    EXPECT_NE(err.find("err=\"HTTP status 500\" "), std::string::npos) << err;
    // Neither the secret, its form escape, its fixed prefix nor the token appears anywhere.
    for (const TString& hidden : {secret, EscapeFormValue(secret), TString(("cAnArY-" + unique).c_str()), token}) {
        EXPECT_EQ(err.find(hidden), std::string::npos) << hidden << "\n" << err;
    }
}

TEST(ValidationRemoteTest, FailuresAreNamedWithoutTheTransportsText) {
    // Builds a TResponseError with these four fields set.
    const auto error = [](i32 type, i32 code, TString text, i32 systemCode) {
        NKiv::TResponseError out;
        out.Type = type;
        out.Code = code;
        out.Text = std::move(text);
        out.SystemCode = systemCode;
        return out;
    };
    using E = NKiv::TResponseError;
    // Codes outside 100..999 give "bad HTTP status"; a non-zero SystemCode gives the C library's
    // text for that code; a text quoting the answer gives "request failed".
    const std::vector<std::pair<NKiv::TResponseError, TString>> cases = {
        {error(E::Cancelled, 0, "canceled", 0), "canceled"},
        {error(E::ProtocolSpecific, 500, "request failed(HTTP/1.1 500 s3cr3t-s3cr3t)", 0), "HTTP status 500"},
        {error(E::ProtocolSpecific, 100, "x", 0), "HTTP status 100"},
        {error(E::ProtocolSpecific, 999, "x", 0), "HTTP status 999"},
        // Longer codes could carry digits of a secret.
        {error(E::ProtocolSpecific, 12345678, "x", 0), "bad HTTP status"},
        {error(E::ProtocolSpecific, 99, "x", 0), "bad HTTP status"},
        {error(E::ProtocolSpecific, -1, "x", 0), "bad HTTP status"},
        {error(E::Failed, 0, NKiv::AnswerTooLargeText(), 0), "answer too large"},
        {error(E::Failed, 0, "Connection refused", ECONNREFUSED), "Connection refused"},
        {error(E::Failed, 0, "Cannot parse first line: \"XTTP/1.1 s3cr3t-s3cr3t\"", 0), "request failed"},
        {error(E::Failed, 0, "", 0), "request failed"},
    };
    for (const auto& [failure, name] : cases) {
        EXPECT_EQ(FailureName(failure), name) << failure.Text;
    }
}

namespace {
    // The stub over plain HTTP and over HTTPS.
    std::vector<std::unique_ptr<TStub>> StubsOfBothSchemes(const std::string& script) {
        // The certificates, and with them the trusted CA, come first, before the HTTPS stub is
        // used.
        const NHttpsTesting::TCerts& certs = Certs();
        std::vector<std::unique_ptr<TStub>> stubs;
        stubs.push_back(std::make_unique<TStub>(script));
        stubs.push_back(std::make_unique<TStub>(script, certs.Path("localhost.pem"), certs.Path("localhost.key")));
        return stubs;
    }

    // Every form in which a secret could reach a line: as is, C-escaped (as
    // the transports quote what they refuse), percent-escaped, escaped for a
    // JSON string, and each of those C-escaped again by the log.
    std::vector<std::string> FormsOf(const TString& secret) {
        // The secret written as a JSON string; substr drops the surrounding quotes.
        TString json;
        {
            TStringOutput out(json);
            NJson::TJsonTextWriter writer(&out, true);
            writer.WriteString(secret);
            writer.Flush();
        }
        std::vector<TString> forms = {secret, CEscaped(secret), EscapeFormValue(secret),
                                      json.substr(1, json.size() - 2)};
        // `count` is fixed before the loop, so only the four base forms are C-escaped again: eight
        // forms in all.
        for (size_t i = 0, count = forms.size(); i < count; ++i) {
            forms.push_back(CEscaped(forms[i]));
        }
        return std::vector<std::string>(forms.begin(), forms.end());
    }

    // The first run of 8 bytes of any form that `text` holds; empty when none.
    std::string LeakedRun(const std::string& text, const std::vector<std::string>& forms) {
        for (const std::string& form : forms) {
            for (size_t at = 0; at + 8 <= form.size(); ++at) {
                if (text.find(form.substr(at, 8)) != std::string::npos) {
                    return form.substr(at, 8);
                }
            }
        }
        return "";
    }

    // Longer than the 80 bytes that transports quote of a line.
    std::string SecretOf130Bytes() {
        // Each piece is "s", its index, then a quote, a backslash, "%4", a two-byte UTF-8 letter,
        // an apostrophe and "q"; resize then cuts or pads with "z" to exactly 130 bytes.
        std::string secret;
        for (int i = 0; secret.size() < 120; ++i) {
            secret += "s" + std::to_string(i) + "\"\\%4\xC3\xA9'q";
        }
        secret.resize(130, 'z');
        return secret;
    }
}  // namespace

TEST(ValidationRemoteTest, AnswersQuotingTheSecretNeverPutItOnALine) {
    const std::string long130 = SecretOf130Bytes();
    // One plain secret, one holding characters that every escaping changes, and one longer than a
    // quoted line.
    const std::vector<TString> secrets = {
        "Zq7RtYv2Lm9XbN4kWc8dHs5G",
        "CANARY\"sk\\q w\xC3\xA9+&=%41#?<x>'u7x3kq",
        TString(long130.data(), long130.size()),
    };
    // Each fault of framing, with the secret where the transports quote what they refuse.
    const std::vector<std::pair<std::string, std::string>> faults = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: $\r\n\r\n{}"},
        {"version", "XTTP/1.1 $\r\n\r\n"},
        {"status", "HTTP/1.1 $\r\nContent-Length: 0\r\n\r\n"},
        {"reason", "HTTP/1.1 500 $\r\nContent-Length: 0\r\n\r\n"},
        {"nocolon", "HTTP/1.1 200 OK\r\n$\r\nContent-Length: 2\r\n\r\n{}"},
        {"header", "HTTP/1.1 404 Not Found\r\nX-Echo: $\r\nContent-Length: 2\r\n\r\n{}"},
        {"body", "HTTP/1.1 403 Forbidden\r\nContent-Length: #\r\n\r\n$"},
        {"chunksize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n$\r\n"},
        {"chunkend", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{$\r\n0\r\n\r\n"},
        // A body that is no JSON either, should the coding be taken for none.
        {"coding", "HTTP/1.1 200 OK\r\nContent-Encoding: $\r\nContent-Length: 2\r\n\r\n<>"},
        {"transfer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: $, chunked\r\n\r\n0\r\n\r\n"},
        {"short", "HTTP/1.1 200 OK\r\nContent-Length: 999\r\n\r\n{\"ok\": $"},
        {"nothttp", "$"},
    };
    // One path per secret and fault: /api/v1/validate/<fault><secret index>.
    std::string script = "{";
    // In each fault template, "$" becomes the secret and "#" becomes its length in bytes.
    for (size_t s = 0; s < secrets.size(); ++s) {
        const std::string secret(secrets[s].data(), secrets[s].size());
        for (const auto& [name, answer] : faults) {
            // The length first: a secret may hold "#" itself.
            std::string raw = answer;
            if (const size_t length = raw.find('#'); length != std::string::npos) {
                raw.replace(length, 1, std::to_string(secret.size()));
            }
            raw.replace(raw.find('$'), 1, secret);
            // The secret must appear whole in the answer, or the leak check would prove nothing.
            ASSERT_NE(raw.find(secret), std::string::npos) << name;
            // Each path gets its raw answer in hex; the trailing comma is replaced by the closing
            // brace below.
            script += "\"/api/v1/validate/" + name + std::to_string(s) + "\": {\"raw\": \"" + Hex(raw) + "\"},";
        }
    }
    script.back() = '}';
    const auto stubs = StubsOfBothSchemes(script);
    // Plain HTTP also with the options that make the response's body or head the error text.
    const std::vector<std::tuple<size_t, const char*, const char*>> passes = {
        {0, "0", "0"}, {0, "1", "0"}, {0, "0", "1"}, {1, "0", "0"}};
    // Stub 0 is plain HTTP with the options off, then with the body and then with the head as the
    // error text; stub 1 is HTTPS with the options off.
    for (const auto& [stub, useResponse, fullHeaders] : passes) {
        SetHttpOption("UseResponseAsErrorMessage", useResponse);
        SetHttpOption("FullHeadersAsErrorMessage", fullHeaders);
        TValidator validator(false, stubs[stub]->BaseUrl(), "", "");
        for (size_t s = 0; s < secrets.size(); ++s) {
            const std::string err = StdErrOf([&] {
                for (const auto& fault : faults) {
                    EXPECT_EQ(validator.Validate(fault.first + std::to_string(s), secrets[s]), Nothing());
                }
            });
            // Each fault is a failed call with its line.
            EXPECT_EQ(Lines(err).size(), faults.size()) << err;
            EXPECT_EQ(LeakedRun(err, FormsOf(secrets[s])), "")
                << "scheme " << stub << ", secret " << s << ", options " << useResponse << fullHeaders << ":\n"
                << err;
        }
    }
    SetHttpOption("UseResponseAsErrorMessage", "0");
    SetHttpOption("FullHeadersAsErrorMessage", "0");
}

TEST(ValidationRemoteTest, AnswersAreReadUpToTheirBound) {
    // The "fits" and "over" pairs differ by one byte around MaxAnswerBytes (65536 and 65537).
    const std::string bound = std::to_string(MaxAnswerBytes);
    const std::string over = std::to_string(MaxAnswerBytes + 1);
    const std::string valid = R"({"ok": true, "valid": true})";
    // The bound counts the body with its transfer coding removed and again decoded.
    const auto stubs = StubsOfBothSchemes(R"({
        "/api/v1/validate/fits": {"json": {"ok": true, "valid": true}, "pad": )" + bound + R"(},
        "/api/v1/validate/over": {"json": {"ok": true, "valid": true}, "pad": )" + over + R"(},
        "/api/v1/validate/fitschunked": {"json": {"ok": true, "valid": true}, "pad": )" + bound + R"(, "chunked": true},
        "/api/v1/validate/overchunked": {"json": {"ok": true, "valid": true}, "pad": )" + over + R"(, "chunked": true},
        "/api/v1/validate/fitsgzip": {"json": {"ok": true, "valid": true}, "pad": )" + bound + R"(, "gzip": true},
        "/api/v1/validate/overgzip": {"json": {"ok": true, "valid": true}, "pad": )" + over + R"(, "gzip": true},
        "/api/v1/validate/fitstoend": {"json": {"ok": true, "valid": true}, "pad": )" + bound + R"(, "toend": true},
        "/api/v1/validate/overtoend": {"json": {"ok": true, "valid": true}, "pad": )" + over + R"(, "toend": true},
        "/api/v1/validate/fitsstuffed": {"json": {"ok": true, "valid": true}, "stuffed": )" + bound + R"(},
        "/api/v1/validate/overstuffed": {"json": {"ok": true, "valid": true}, "stuffed": )" + over + R"(},
        "/api/v1/validate/fitsstuffedchunked": {"json": {"ok": true, "valid": true}, "stuffed": )" + bound + R"(, "chunked": true},
        "/api/v1/validate/overstuffedchunked": {"json": {"ok": true, "valid": true}, "stuffed": )" + over + R"(, "chunked": true},
        "/api/v1/validate/fitsstuffedtoend": {"json": {"ok": true, "valid": true}, "stuffed": )" + bound + R"(, "toend": true},
        "/api/v1/validate/overstuffedtoend": {"json": {"ok": true, "valid": true}, "stuffed": )" + over + R"(, "toend": true},
        "/api/v1/validate/claim": {"raw": ")" + Hex("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + valid) + R"("}
    })");
    // The "stuffed" bodies decode to a few bytes: only the coded bytes can pass the bound.
    const std::vector<std::pair<TStringBuf, bool>> cases = {
        {"fits", true},
        {"over", false},
        {"fitschunked", true},
        {"overchunked", false},
        {"fitsgzip", true},
        {"overgzip", false},
        {"fitstoend", true},
        {"overtoend", false},
        {"fitsstuffed", true},
        {"overstuffed", false},
        {"fitsstuffedchunked", true},
        {"overstuffedchunked", false},
        {"fitsstuffedtoend", true},
        {"overstuffedtoend", false},
        {"claim", false},
    };
    for (const auto& stub : stubs) {
        const auto validator = StubValidator(*stub, false);
        for (const auto& [type, fits] : cases) {
            const auto lines = Lines(StdErrOf([&, type = type, fits = fits] {
                const TMaybe<TResult> result = validator->Validate(type, "s");
                // A result counts only when it was valid; each over case has no result.
                EXPECT_EQ(result.has_value() && result->Valid, fits) << stub->BaseUrl() << type;
            }));
            std::vector<std::string> logged;
            for (const std::string& line : lines) {
                logged.push_back(AfterTime(line));
            }
            std::vector<std::string> expected;
            // Every over case is a Call failure named "answer too large", never a Parse failure.
            if (!fits) {
                expected.push_back(Padded("Failed to call validation service") + "type=\"" + std::string(type) +
                                   "\" err=\"answer too large\" ");
            }
            EXPECT_EQ(logged, expected) << stub->BaseUrl() << type;
        }
    }
}

namespace {
    // A figure of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when absent.
    ui64 StatusBytes(const std::string& key) {
        // The figures are in kB; stoull skips the leading spaces and stops at " kB".
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with(key + ":")) {
                return std::stoull(line.substr(key.size() + 1)) * 1024;
            }
        }
        return 0;
    }

    // Sets the peak resident size (VmHWM) back to the current one.
    bool ResetPeakMemory() {
        // On Linux, writing "5" to clear_refs resets the peak; good() is false when the file
        // cannot be written, which fails the test's ASSERT.
        std::ofstream out("/proc/self/clear_refs");
        out << "5";
        out.flush();
        return out.good();
    }

    double CpuSeconds() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // User plus system time of the whole process, in seconds.
        return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
}  // namespace

// A huge answer ends the call when it passes the bound, long before the wait
// would end, and leaves no work behind: neither a 48 MiB body nor a gzip body
// of 512 MiB (half a MiB on the wire) is held in memory or decoded further.
TEST(ValidationRemoteTest, AHugeAnswerIsCutOffAsItArrives) {
    const auto stubs = StubsOfBothSchemes(R"({
        "/api/v1/validate/huge": {"text": "x", "repeat": 50331648},
        "/api/v1/validate/bomb": {"spaces": 536870912}
    })");
    // Checked once up front, so a system where the reset cannot work stops here instead of giving
    // misleading peaks.
    ASSERT_TRUE(ResetPeakMemory());
    for (const auto& stub : stubs) {
        const auto validator = StubValidator(*stub, false);
        for (TStringBuf type : {"huge", "bomb"}) {
            // Reset before each call, so each peak belongs to that call alone.
            ASSERT_TRUE(ResetPeakMemory());
            const ui64 before = StatusBytes("VmRSS");
            const double cpu = CpuSeconds();
            const auto started = std::chrono::steady_clock::now();
            const auto lines = Lines(StdErrOf([&] { EXPECT_EQ(validator->Validate(type, "s"), Nothing()); }));
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // Work still going on after the call would show here.
            usleep(200000);
            const double cpuUsed = CpuSeconds() - cpu;
            const ui64 peak = StatusBytes("VmHWM");
            const std::string what = std::string(stub->BaseUrl().c_str()) + std::string(type) + " (call took " + std::to_string(seconds) +
                                     " s, " + std::to_string(cpuUsed) + " s of CPU)";
            // Cut at the bound: the 3 s wait did not end it ("timed out").
            ASSERT_EQ(lines.size(), 1u) << what;
            EXPECT_EQ(AfterTime(lines[0]), Padded("Failed to call validation service") + "type=\"" +
                                               std::string(type) + "\" err=\"answer too large\" ")
                << what;
            // The peak may grow by less than 16 MiB over the resident size before the call, far
            // below the 48 MiB body or the decoded bomb.
            EXPECT_LT(peak, before + (16 << 20)) << what << ": peak resident size grew by " << (peak - before);
            // Decoding the whole bomb takes seconds of CPU.
            EXPECT_LT(cpuUsed, 1.0) << what;
        }
    }
}

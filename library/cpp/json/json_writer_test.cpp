/*
 * Drives TJsonTextWriter over string-backed streams and compares the flushed text with exact
 * bytes: compact layout, escaping at every offset and in long runs of escapes, refusal of
 * malformed UTF-8 before anything is written, located errors on misuse, deep nesting and when text
 * reaches the target. Written, StringWritten and ErrorOf wrap a writer over a TString so each case
 * is a single lambda. TDocuments draws random documents from a seeded engine and builds a
 * canonical string for each as it writes it. The last test writes 3000 of them to a temporary
 * file, runs a Python and a Node script over it, and requires their output to equal those
 * canonical lines.
 */
#include "library/cpp/json/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/stream/str.h"
#include "util/system/testing/program_path.h"
#include "util/system/testing/temp_dir.h"

using namespace NJson;

namespace {
    // The text `write` makes, flushed to a string.
    std::string Written(const std::function<void(TJsonTextWriter&)>& write, bool validate = true) {
        TString text;
        TStringOutput out(text);
        TJsonTextWriter writer(&out, validate);
        write(writer);
        // The explicit Flush is what fills `text`: the return value is built before the writer's
        // destructor runs, so anything only the destructor flushed would miss the returned copy.
        writer.Flush();
        return std::string(text.data(), text.size());
    }

    std::string StringWritten(TStringBuf value, bool validate = true) {
        // A single string as the whole document; with `validate` false, malformed bytes are
        // written as they are.
        return Written([&](TJsonTextWriter& json) { json.WriteString(value); }, validate);
    }

    // The message of the exception `write` throws ("" when none).
    std::string ErrorOf(const std::function<void(TJsonTextWriter&)>& write) {
        // If `write` throws, Written's writer is unwound and its destructor swallows any error
        // from the last flush, so only the first error's message comes back here.
        try {
            Written(write);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // Encodes one code point in one to four bytes, with no check for range or surrogates. For
    // 0x20AC: 0xE0|0x2, 0x80|0x02, 0x80|0x2C, giving E2 82 AC, the euro bytes in the escaping
    // test.
    std::string Utf8(char32_t codePoint) {
        std::string out;
        if (codePoint < 0x80) {
            out += char(codePoint);
        } else if (codePoint < 0x800) {
            out += char(0xC0 | (codePoint >> 6));
            out += char(0x80 | (codePoint & 0x3F));
        } else if (codePoint < 0x10000) {
            out += char(0xE0 | (codePoint >> 12));
            out += char(0x80 | ((codePoint >> 6) & 0x3F));
            out += char(0x80 | (codePoint & 0x3F));
        } else {
            // For 0x10FFFF this gives F4 8F BF BF, the largest four-byte form the validation cases
            // accept.
            out += char(0xF0 | (codePoint >> 18));
            out += char(0x80 | ((codePoint >> 12) & 0x3F));
            out += char(0x80 | ((codePoint >> 6) & 0x3F));
            out += char(0x80 | (codePoint & 0x3F));
        }
        return out;
    }

    // A random document of the kinds the writer writes, with its canonical
    // form as testing/canonical.py prints it.
    class TDocuments {
    public:
        // A fixed seed makes every run write the same documents, so a mismatch can be reproduced.
        explicit TDocuments(ui64 seed) : Random_(seed) {}

        // Writes one document and returns its canonical form.
        std::string Write(TJsonTextWriter& json, int depth = 0) {
            // At depth 0 the choice is among cases 0 to 2, so the top is never an object. Past
            // depth 4 only a boolean or a string is drawn, which caps nesting at five containers;
            // in between, the default case adds objects.
            switch (Below(depth == 0 ? 3 : depth > 4 ? 2 : 4)) {
                case 0: {
                    const bool value = Below(2);
                    json.WriteBool(value);
                    // Canonical scalars are single letters here, and strings start with "s", so
                    // the peers' lines stay short and unambiguous.
                    return value ? "t" : "f";
                }
                case 1: {
                    const auto [text, canonical] = String();
                    json.WriteString(text);
                    return canonical;
                }
                case 2: {
                    json.BeginArray();
                    std::string canonical = "[";
                    // Zero to four elements; `n` counts down, so `n > 1` means another element
                    // follows and needs a comma.
                    for (size_t n = Below(5); n > 0; --n) {
                        canonical += Write(json, depth + 1) + (n > 1 ? "," : "");
                    }
                    json.EndArray();
                    return canonical + "]";
                }
                default: {
                    json.BeginObject();
                    std::vector<std::pair<std::string, std::string>> members;
                    std::vector<std::string> keys;
                    for (size_t n = Below(5); n > 0; --n) {
                        const auto [key, canonicalKey] = String();
                        // Duplicates are compared on the raw text. A skipped draw still uses up
                        // one of the `n` turns, so the object simply gets fewer members.
                        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
                            continue;  // a key once per object, as the peers keep only one
                        }
                        keys.push_back(key);
                        // Inside an object a string is taken as a key, and the value written next
                        // completes the pair, which EndValue then pops.
                        json.WriteString(key);
                        members.emplace_back(canonicalKey, Write(json, depth + 1));
                    }
                    json.EndObject();
                    // Sorting the canonical pairs makes the expected form independent of write
                    // order; the peers' lines must be ordered the same way to compare equal.
                    std::sort(members.begin(), members.end());
                    std::string canonical = "{";
                    for (const auto& [key, value] : members) {
                        // `canonical.size() > 1` is true once anything follows the opening brace,
                        // so the first member gets no comma.
                        canonical += (canonical.size() > 1 ? "," : "") + key + ":" + value;
                    }
                    return canonical + "}";
                }
            }
        }

    private:
        // Uniform over 0 to bound - 1, inclusive; Below(2) is a fair coin.
        size_t Below(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(Random_); }

        // (UTF-8 text, canonical form)
        std::pair<std::string, std::string> String() {
            // Control characters, the characters JSON or HTML treat specially, and code points at
            // the edges of each UTF-8 length (0x7FF and 0x800, 0xFFFF and 0x10000) up to the
            // largest, 0x10FFFF.
            static const char32_t special[] = {0x00,   0x01,   0x08,   0x09,   0x0A,    0x0C,    0x0D,    0x1F,
                                               0x7F,   '"',    '\\',   '/',    '<',     '>',     '&',     '\'',
                                               0xE9,   0x7FF,  0x800,  0x2028, 0x2029,  0x202A,  0x20AC,  0xD7FF,
                                               0xE000, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
            std::string text;
            std::string canonical = "s";
            for (size_t n = Below(8); n > 0; --n) {
                // Half the draws are printable ASCII: 0x20 plus 0 to 0x5E, which spans 0x20 to
                // 0x7E.
                const char32_t codePoint = Below(2) ? char32_t(0x20 + Below(0x5F)) : special[Below(std::size(special))];
                text += Utf8(codePoint);
                std::ostringstream hex;
                hex << std::hex << ui32(codePoint);
                // Code points in hex, joined by dots after the "s": "A" followed by 0xE9 gives
                // "s41.e9", and an empty string gives just "s".
                canonical += (canonical.size() > 1 ? "." : "") + hex.str();
            }
            return {text, canonical};
        }

        std::mt19937_64 Random_;
    };

    // A byte sequence and what the writer makes of it.
    struct TEscape {
        // May be several bytes long, such as a whole multi-byte sequence.
        std::string Byte;
        std::string Escaped;
    };

    // Reads the whole file in binary, so bytes come back exactly as the peer wrote them.
    std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream data;
        data << in.rdbuf();
        return data.str();
    }
}  // namespace

TEST(JsonWriterTest, WritesCompactText) {
    const std::string text = Written([](TJsonTextWriter& json) {
        json.BeginObject();
        json.WriteString("name");
        json.WriteString("value");
        json.WriteString("yes");
        json.WriteBool(true);
        json.WriteString("no");
        json.WriteBool(false);
        json.WriteString("list");
        json.BeginArray();
        json.WriteString("a");
        json.WriteString("b");
        json.EndArray();
        // An empty object and, below, empty nested containers, as values inside the object.
        json.WriteString("inner");
        json.BeginObject();
        json.EndObject();
        json.WriteString("empty");
        json.BeginArray();
        json.BeginArray();
        json.EndArray();
        json.BeginObject();
        json.EndObject();
        json.EndArray();
        json.EndObject();
    });
    EXPECT_EQ(text, R"({"name":"value","yes":true,"no":false,"list":["a","b"],"inner":{},"empty":[[],{}]})");
    // A lone scalar is a complete document with nothing around it.
    EXPECT_EQ(Written([](TJsonTextWriter& json) { json.WriteBool(false); }), "false");
}

TEST(JsonWriterTest, EscapesWhatJsonAndJavaScriptNeed) {
    const struct {
        std::string Value;
        std::string Text;
    } cases[] = {
        {std::string("\t\"\\\x01/", 5), R"("\t\"\\\u0001/")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {std::string("\0\x1f", 2), R"("\u0000\u001F")"},
        {"\x7f<>&'", "\"\x7f<>&'\""},
        {"a\xE2\x80\xA8z\xE2\x80\xA9", R"("a\u2028z\u2029")"},
        {"\xE2\x80\xAA\xE2\x82\xAC\xC3\xA9", "\"\xE2\x80\xAA\xE2\x82\xAC\xC3\xA9\""},
        {"", R"("")"},
    };
    // The printed input on failure shows control bytes that would be invisible in the message.
    for (const auto& c : cases) {
        EXPECT_EQ(StringWritten(c.Value), c.Text) << testing::PrintToString(c.Value);
    }
    // Without validation, the first bytes of a separator at the very end stay as they are.
    EXPECT_EQ(StringWritten("x\xE2\x80", false), "\"x\xE2\x80\"");
    // A lone lead byte at the very end is passed through too.
    EXPECT_EQ(StringWritten("\xE2", false), "\"\xE2\"");
    // Keys are escaped the same way.
    EXPECT_EQ(Written([](TJsonTextWriter& json) {
                  json.BeginObject();
                  json.WriteString("k\"\n");
                  json.WriteBool(true);
                  json.EndObject();
              }),
              R"({"k\"\n":true})");
}

TEST(JsonWriterTest, EscapesAtEveryOffsetOfLongStrings) {
    // Strings are scanned eight bytes at a time, the last few from the word
    // that ends them: every offset must come out alike.
    const TEscape specials[] = {
        {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001F"}, {"\"", "\\\""},      {"\\", "\\\\"},
        {"\n", "\\n"},                   {"\xE2\x80\xA9", "\\u2029"}, {"\xE2\x80\xAA", "\xE2\x80\xAA"},
        {"/", "/"},                       {"\x7f", "\x7f"},          {"\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& special : specials) {
        // Two lengths: 17 is short enough that every offset is tried; for 4100 the offsets are 0
        // to 21 one by one and then 1018, 2015, 3012 and 4009.
        for (size_t length : {size_t(17), size_t(4100)}) {
            for (size_t at = 0; at < length; at += (length > 100 && at > 20 && at < 4080 ? 997 : 1)) {
                // `at` bytes before the special and `length - at` after it, so the special sits at
                // offset `at` within a string of at least `length` bytes.
                const std::string value = std::string(at, 'a') + special.Byte + std::string(length - at, 'z');
                const std::string expected = "\"" + std::string(at, 'a') + special.Escaped + std::string(length - at, 'z') + "\"";
                ASSERT_EQ(StringWritten(value), expected) << testing::PrintToString(special.Byte) << " at " << at;
            }
        }
    }
}

TEST(JsonWriterTest, EscapesStringsMadeOfEscapes) {
    // Each escape may make the text up to six times longer than the string:
    // the buffer grows while a string is written, keys and values alike.
    const TEscape specials[] = {
        {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001F"}, {"\"", "\\\""}, {"\t", "\\t"},
        {"\xE2\x80\xA8", "\\u2028"},       {"\xE2", "\xE2"},
    };
    for (const auto& special : specials) {
        // Counts either side of eight and one long run, so the escaped text ends at and across
        // word boundaries and grows the buffer several times over.
        for (size_t count : {size_t(1), size_t(3), size_t(7), size_t(8), size_t(9), size_t(5000)}) {
            std::string value;
            std::string escaped;
            for (size_t i = 0; i < count; ++i) {
                value += special.Byte;
                escaped += special.Escaped;
            }
            // Validation is off because one of the specials, a lone 0xE2, is not UTF-8 on its own.
            const std::string text = Written(
                [&](TJsonTextWriter& json) {
                    json.BeginObject();
                    json.WriteString(value);
                    json.WriteString(value);
                    json.EndObject();
                },
                false);
            // The same value is written as both key and value, so both paths must escape
            // identically.
            ASSERT_EQ(text, "{\"" + escaped + "\":\"" + escaped + "\"}")
                << testing::PrintToString(special.Byte) << " x " << count;
        }
    }
}

TEST(JsonWriterTest, ValidationRefusesMalformedUtf8BeforeWriting) {
    const struct {
        std::string Bytes;
        bool Valid;
    } cases[] = {
        {"\xC0\x80", false},          {"\xC1\xBF", false},         {"\xE0\x80\x80", false},
        {"\xE0\x9F\xBF", false},      {"\xF0\x8F\xBF\xBF", false}, {"\xF4\x90\x80\x80", false},
        {"\x80", false},              {"a\xBF", false},            {"\xC3", false},
        {"\xE2\x82", false},          {"\xF0\x9F\x98", false},     {"\xC3(", false},
        {"\xF8\x88\x80\x80\x80", false}, {"\xFF", false},          {"\xED\xA0\x80", true},
        {"\xED\xBF\xBF", true},       {"\xC2\x80", true},          {"\xDF\xBF", true},
        {"\xE0\xA0\x80", true},       {"\xEF\xBF\xBF", true},      {"\xF0\x90\x80\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   {"plain ascii text", true},  {"\x7F del", true},
    };
    for (const auto& c : cases) {
        // The valid cases include encoded surrogates (ED A0 80), matching the
        // EUtf8Surrogates::Allow check WriteString uses.
        EXPECT_EQ(IsUtf8(c.Bytes), c.Valid) << testing::PrintToString(c.Bytes);
        // Long ASCII runs before and after take the word-at-a-time path.
        const std::string padded = std::string(13, 'a') + c.Bytes + std::string(9, 'z');
        EXPECT_EQ(IsUtf8(padded), c.Valid) << testing::PrintToString(c.Bytes);
        TString text;
        TStringOutput out(text);
        {
            TJsonTextWriter json(&out, true);
            json.BeginArray();
            json.WriteString("before");
            if (c.Valid) {
                EXPECT_NO_THROW(json.WriteString(padded));
            } else {
                try {
                    json.WriteString(padded);
                    ADD_FAILURE() << "accepted " << testing::PrintToString(c.Bytes);
                } catch (const kexception& e) {
                    EXPECT_STREQ(e.what(), "JSON writer: invalid UTF-8");
                }
                // Nothing of the refused string was written, keys included.
                json.BeginObject();
                // Inside the object the refused string would have been a key; because the throw
                // comes first, the object still expects a key and EndObject closes it cleanly as
                // {}.
                EXPECT_THROW(json.WriteString(padded), kexception);
                json.EndObject();
            }
            // Closes the array in both branches, so each case's text is a complete document.
            json.EndArray();
        }
        // A refused case therefore leaves exactly ["before",{}].
        EXPECT_EQ(std::string(text.data(), text.size()),
                  c.Valid ? "[\"before\",\"" + padded + "\"]" : std::string("[\"before\",{}]"));
    }
    // Without validation anything is written.
    EXPECT_EQ(StringWritten("\xFF", false), "\"\xFF\"");
}

TEST(JsonWriterTest, MisuseThrowsLocatedErrors) {
    // Every message the core writer throws starts with this prefix and a location, and the full
    // string is compared.
    const std::string at = "library/cpp/json/writer/json:";
    const struct {
        const char* Name;
        std::function<void(TJsonTextWriter&)> Write;
        std::string Error;
    } cases[] = {
        {"value in an object",
         [](TJsonTextWriter& json) {
             json.BeginObject();
             // A value written where a key is expected is refused by BeginValue.
             json.WriteBool(true);
         },
         at + "124: JSON writer: value written, but expected a key:value pair"},
        {"array in an object",
         [](TJsonTextWriter& json) {
             json.BeginObject();
             json.BeginArray();
         },
         at + "124: JSON writer: value written, but expected a key:value pair"},
        {"end of array in an object",
         [](TJsonTextWriter& json) {
             json.BeginObject();
             // An end that does not match the innermost open value is refused by EndState.
             json.EndArray();
         },
         at + "80: JSON writer: unexpected value JE_OBJECT on the stack"},
        {"end of object in an array",
         [](TJsonTextWriter& json) {
             json.BeginArray();
             json.EndObject();
         },
         at + "80: JSON writer: unexpected value JE_LIST on the stack"},
        {"end of object after a key",
         [](TJsonTextWriter& json) {
             json.BeginObject();
             json.WriteString("k");
             // After a key the innermost state is the pair awaiting its value, not the object.
             json.EndObject();
         },
         at + "80: JSON writer: unexpected value JE_PAIR on the stack"},
        {"end outside",
         [](TJsonTextWriter& json) { json.EndObject(); },
         at + "80: JSON writer: unexpected value JE_OUTER_SPACE on the stack"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf(c.Write), c.Error) << c.Name;
    }
}

TEST(JsonWriterTest, CoreRefusesKeysOutsideObjectsAndAnEmptyStack) {
    TString text;
    TStringOutput out(text);
    // Built with a stream, the core writes straight to it and refuses FlushTo; TJsonTextWriter
    // builds its core with nullptr and relies on FlushTo instead.
    NJsonWriter::TWriter writer(&out);
    writer.Open(NJsonWriter::JE_LIST);
    try {
        writer.WriteKey("k");
        ADD_FAILURE() << "key accepted in an array";
    } catch (const NJsonWriter::TError& e) {
        EXPECT_STREQ(e.what(), "library/cpp/json/writer/json:132: JSON writer: key written outside of an object");
    }
    try {
        writer.FlushTo(&out);
        ADD_FAILURE() << "FlushTo accepted";
    } catch (const NJsonWriter::TError& e) {
        EXPECT_STREQ(e.what(),
                     "library/cpp/json/writer/json:486: JSON writer: FlushTo() called but writing to an external stream");
    }
    // Closes the list and pops its state, so the stream holds "[]".
    writer.EndState(NJsonWriter::JE_LIST);
    EXPECT_EQ(text, "[]");
    // Popping the outer space leaves no state: every later call is refused.
    try {
        // After the list is closed only the outer space is left, and popping it empties the stack.
        writer.PopState();
        ADD_FAILURE() << "outer space popped";
    } catch (const NJsonWriter::TError& e) {
        EXPECT_STREQ(e.what(), "library/cpp/json/writer/json:62: JSON writer: stack empty");
    }
    // With the stack empty, every call that looks at the top throws, and nothing more reaches the
    // stream.
    EXPECT_THROW(writer.Top(), NJsonWriter::TError);
    EXPECT_THROW(writer.BeginValue(), NJsonWriter::TError);
    EXPECT_THROW(writer.WriteKey("k"), NJsonWriter::TError);
    EXPECT_THROW(writer.EndState(NJsonWriter::JE_LIST), NJsonWriter::TError);
    EXPECT_EQ(text, "[]");
}

TEST(JsonWriterTest, NestsDeeply) {
    // Arrays in objects in arrays, far deeper than the states kept in place.
    std::string expected;
    const std::string text = Written([&](TJsonTextWriter& json) {
        // Each level opens a list, an object and a pair, so 300 levels keep 900 states.
        for (int level = 0; level < 300; ++level) {
            json.BeginArray();
            // `level % 2` converts to bool, so levels alternate false and true.
            json.WriteBool(level % 2);
            json.BeginObject();
            json.WriteString("k");
            expected.append("[").append(level % 2 ? "true" : "false").append(",{\"k\":");
        }
        json.BeginArray();
        // Misuse at the bottom is refused as near the top.
        EXPECT_THROW(json.EndObject(), NJsonWriter::TError);
        json.EndArray();
        expected += "[]";
        for (int level = 0; level < 300; ++level) {
            // Each inner EndArray has already popped the pair under "k", so the object is on top
            // here; closing the list after it pops the pair of the level above.
            json.EndObject();
            json.EndArray();
            expected += "}]";
        }
    });
    EXPECT_EQ(text, expected);
}

TEST(JsonWriterTest, TextReachesTheTargetOnFlushAndOnDestruction) {
    TString text;
    TStringOutput out(text);
    {
        TJsonTextWriter json(&out, false);
        json.BeginArray();
        json.WriteString("a");
        EXPECT_EQ(text, "");
        json.Flush();
        // Flush hands over only what was written; the open array stays open in the writer.
        EXPECT_EQ(text, "[\"a\"");
        json.Flush();
        // A second Flush adds nothing: text already handed over is not sent again.
        EXPECT_EQ(text, "[\"a\"");
        json.WriteBool(true);
        json.EndArray();
    }
    // The destructor flushed the rest, ",true]".
    EXPECT_EQ(text, "[\"a\",true]");

    // Without a target the text goes nowhere, and nothing fails.
    TJsonTextWriter silent(nullptr, true);
    // With a null target Flush does nothing, so this only checks that nothing throws.
    silent.WriteString("x");
    silent.Flush();
}

TEST(JsonWriterTest, PythonAndNodeReadEveryTextAsTheWrittenValue) {
    TDocuments documents(7);
    std::string texts;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        TString text;
        TStringOutput out(text);
        TJsonTextWriter json(&out, true);
        // The canonical form is built while the document is written, one line per document.
        expected += documents.Write(json) + "\n";
        json.Flush();
        // No text may contain a newline, since newlines separate documents in the file the peers
        // read.
        ASSERT_EQ(text.find('\n'), TString::npos);
        texts += std::string(text.data(), text.size()) + "\n";
    }
    TTempDir dir;
    const std::string input = dir.Write("texts", texts);
    const struct {
        const char* Name;
        std::string Command;
    } peers[] = {
        {"python", "/usr/bin/python3 " + ProgramRelativePath(JSON_PEER_DIR "/canonical.py") + " "},
        {"node", "node " + ProgramRelativePath(JSON_PEER_DIR "/canonical.js") + " "},
    };
    for (const auto& peer : peers) {
        const std::string output = dir.Path(std::string(peer.Name) + ".out");
        // Paths are single-quoted for the shell, and the peer's errors go to a separate .err file.
        const std::string command = peer.Command + "'" + input + "' > '" + output + "' 2> '" + output + ".err'";
        // A nonzero exit fails the test and shows the peer's error output.
        ASSERT_EQ(std::system(command.c_str()), 0) << peer.Name << ": " << ReadFile(output + ".err");
        const std::string got = ReadFile(output);
        // EXPECT_TRUE rather than EXPECT_EQ, so that a failure prints only the first 400
        // characters of each side.
        EXPECT_TRUE(got == expected) << peer.Name << " read another value; first lines:\n"
                                     << got.substr(0, 400) << "\nexpected:\n"
                                     << expected.substr(0, 400);
    }
}

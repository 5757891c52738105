// The JSON reader and writer beside rapidjson on the same texts: a 200-byte
// answer of the validation service and a 1 MiB one. The reader builds its
// value where rapidjson builds its DOM (Document::Parse with the reader's
// settings: iterative, UTF-8 validated); the writer writes the same values as
// rapidjson's Writer into a StringBuffer, both validating UTF-8 and both
// without, and both write the same bytes (checked before timing). Ours does a
// little more: it checks every call against misuse and, as its callers get
// it, copies the text into the caller's string on Flush. Each side
// builds a fresh value or writer per text and repeats it for a round of about
// 50 ms; the rounds alternate, 15 of each, and the best counts, so that a
// busy machine disturbs the ratios little. A ratio is rapidjson's time over
// ours: above 1 we are faster.
//
//   build/bench/json_bench [rounds]

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "library/cpp/json/json_reader.h"
#include "library/cpp/json/json_writer.h"
#include "library/cpp/json/testing/json_compare.h"
#include "util/stream/str.h"

namespace {
    constexpr unsigned ReaderFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

    std::string SmallAnswer() {
        return R"({"ok":true,"valid":true,"system":"gitlab","type":"Gitlab","users":"alice","owners":["alice","bob"],)"
               R"("validation_url":"https://gitlab.example.invalid/-/profile","additional_info":{"scopes":["api"]}})";
    }

    // An answer with many owners and projects: objects, arrays, short and
    // long strings, a few escapes and non-ASCII names.
    std::string LargeAnswer() {
        std::string text = R"({"ok":true,"valid":true,"system":"gitlab","type":"Gitlab","users":"alice","owners":[)";
        for (int i = 0; i < 2000; ++i) {
            text += (i ? ",\"" : "\"") + std::string("owner-") + std::to_string(i) + "@example.invalid\"";
        }
        text += R"(],"additional_info":{"projects":[)";
        for (int i = 0; text.size() < (1u << 20) - 300; ++i) {
            const std::string n = std::to_string(i);
            text += (i ? "," : "");
            text += R"({"name":"project-)" + n + R"(","path":"group/sub-group/project-)" + n +
                    R"(","admin":)" + (i % 3 ? "false" : "true") + R"(,"owner":"J\u00f6rg M\u00fcller","tags":["a","b)" + n +
                    R"("],"description":"Service \")" + n + R"(\" \u2014 deploys \/ builds; see\nnotes \u00e9t\u00e9"})";
        }
        return text + "]}}";
    }

    const std::string& Text(int which) {
        static const std::string small = SmallAnswer();
        static const std::string large = LargeAnswer();
        return which ? large : small;
    }

    // The calls that write a value, recorded once so that both writers get the
    // same ones and nothing else is timed.
    struct TEvent {
        enum EKind { BeginObject, EndObject, BeginArray, EndArray, String, Key, Bool } Kind;
        std::string Text;
        bool Flag = false;
    };

    void Record(const rapidjson::Value& value, std::vector<TEvent>& events) {
        if (value.IsObject()) {
            events.push_back({TEvent::BeginObject, {}});
            for (const auto& member : value.GetObject()) {
                events.push_back({TEvent::Key, {member.name.GetString(), member.name.GetStringLength()}});
                Record(member.value, events);
            }
            events.push_back({TEvent::EndObject, {}});
        } else if (value.IsArray()) {
            events.push_back({TEvent::BeginArray, {}});
            for (const auto& element : value.GetArray()) {
                Record(element, events);
            }
            events.push_back({TEvent::EndArray, {}});
        } else if (value.IsString()) {
            events.push_back({TEvent::String, {value.GetString(), value.GetStringLength()}});
        } else {
            events.push_back({TEvent::Bool, {}, value.GetBool()});
        }
    }

    const std::vector<TEvent>& Events(int which) {
        static const auto record = [](const std::string& text) {
            rapidjson::Document dom;
            dom.Parse(text.data(), text.size());
            std::vector<TEvent> events;
            Record(dom, events);
            return events;
        };
        static const std::vector<TEvent> small = record(Text(0));
        static const std::vector<TEvent> large = record(Text(1));
        return which ? large : small;
    }

    TString WriteOurs(const std::vector<TEvent>& events, bool validate) {
        TString out;
        TStringOutput stream(out);
        NJson::TJsonTextWriter json(&stream, validate);
        for (const TEvent& event : events) {
            switch (event.Kind) {
                case TEvent::BeginObject:
                    json.BeginObject();
                    break;
                case TEvent::EndObject:
                    json.EndObject();
                    break;
                case TEvent::BeginArray:
                    json.BeginArray();
                    break;
                case TEvent::EndArray:
                    json.EndArray();
                    break;
                case TEvent::String:
                case TEvent::Key:
                    json.WriteString(event.Text);
                    break;
                case TEvent::Bool:
                    json.WriteBool(event.Flag);
                    break;
            }
        }
        json.Flush();
        return out;
    }

    template <unsigned WriteFlags>
    void WriteRapidjson(const std::vector<TEvent>& events, rapidjson::StringBuffer& out) {
        // The buffer comes from the caller: read in this scope, its size draws
        // a false use-after-free warning from gcc 12.
        rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                          WriteFlags>
            json(out);
        for (const TEvent& event : events) {
            switch (event.Kind) {
                case TEvent::BeginObject:
                    json.StartObject();
                    break;
                case TEvent::EndObject:
                    json.EndObject();
                    break;
                case TEvent::BeginArray:
                    json.StartArray();
                    break;
                case TEvent::EndArray:
                    json.EndArray();
                    break;
                case TEvent::String:
                    json.String(event.Text.data(), rapidjson::SizeType(event.Text.size()));
                    break;
                case TEvent::Key:
                    json.Key(event.Text.data(), rapidjson::SizeType(event.Text.size()));
                    break;
                case TEvent::Bool:
                    json.Bool(event.Flag);
                    break;
            }
        }
    }

    void Compare(const char* name, const char* target, const std::function<void()>& ours,
                 const std::function<void()>& rapidjson, int rounds) {
        // Both sides get the same number of repeats, sized by ours.
        size_t repeats = 1;
        while (NBench::Seconds([&] {
                   for (size_t i = 0; i < repeats; ++i) {
                       ours();
                   }
               }) < 0.01) {
            repeats *= 2;
        }
        repeats *= 5;
        const auto repeat = [repeats](const std::function<void()>& once) {
            return [&once, repeats] {
                for (size_t i = 0; i < repeats; ++i) {
                    once();
                }
            };
        };
        const NBench::TBestTimes best = NBench::BestOfAlternating(repeat(ours), repeat(rapidjson), rounds);
        std::printf("%-44s ours %9.0f ns   rapidjson %9.0f ns   ratio %5.2f   target %s\n", name,
                    best.Subject / repeats * 1e9, best.Baseline / repeats * 1e9, best.Baseline / best.Subject, target);
    }

    // The reader must read what rapidjson reads, and our writer's text must
    // read back as the same value.
    void CheckAgreement() {
        for (int which : {0, 1}) {
            const std::string& text = Text(which);
            rapidjson::Document dom;
            dom.Parse<ReaderFlags>(text.data(), text.size());
            NJson::TJsonValue ours;
            NBench::Check(NJson::ParseJson(text.data(), text.size(), &ours), "answer does not read");
            NBench::Check(NJson::NTesting::Difference(ours, dom).empty(), "reader and rapidjson differ");
            const TString written = WriteOurs(Events(which), true);
            // Both writers must write the same bytes, validating or not.
            for (bool validate : {true, false}) {
                rapidjson::StringBuffer theirs;
                if (validate) {
                    WriteRapidjson<rapidjson::kWriteValidateEncodingFlag>(Events(which), theirs);
                } else {
                    WriteRapidjson<rapidjson::kWriteNoFlags>(Events(which), theirs);
                }
                NBench::Check(TStringBuf(theirs.GetString(), theirs.GetSize()) == WriteOurs(Events(which), validate),
                              "the writers wrote different texts");
            }
            std::printf("write, %s: ours and rapidjson's Writer wrote the same %zu bytes\n", which ? "1 MiB" : "200 B",
                        written.size());
            NJson::TJsonValue back;
            NBench::Check(NJson::ParseJson(written.data(), written.size(), &back), "written text does not read");
            NBench::Check(NJson::NTesting::Difference(back, dom).empty(), "written text reads as another value");
        }
    }
}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    CheckAgreement();
    const char* const sizes[] = {"200 B", "1 MiB"};
    for (int which : {0, 1}) {
        const std::string& text = Text(which);
        const std::string name = std::string("read, ") + sizes[which];
        Compare(
            name.c_str(), "at least 0.6",
            [&] {
                NJson::TJsonValue value;
                NBench::Check(NJson::ParseJson(text.data(), text.size(), &value), "ParseJson failed");
            },
            [&] {
                rapidjson::Document dom;
                NBench::Check(!dom.Parse<ReaderFlags>(text.data(), text.size()).HasParseError(), "rapidjson failed");
            },
            rounds);
    }
    for (int which : {0, 1}) {
        const std::vector<TEvent>& events = Events(which);
        for (bool validate : {true, false}) {
            const std::string name =
                std::string("write, ") + sizes[which] + (validate ? ", UTF-8 checked" : ", unchecked");
            size_t sink = 0;
            Compare(
                name.c_str(), "at least 0.7", [&] { sink += WriteOurs(events, validate).size(); },
                [&] {
                    rapidjson::StringBuffer out;
                    if (validate) {
                        WriteRapidjson<rapidjson::kWriteValidateEncodingFlag>(events, out);
                    } else {
                        WriteRapidjson<rapidjson::kWriteNoFlags>(events, out);
                    }
                    sink += out.GetSize();
                },
                rounds);
            NBench::Check(sink > 0, "nothing written");
        }
    }
    return 0;
}

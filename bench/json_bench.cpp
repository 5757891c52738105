// The JSON reader and writer beside rapidjson on the same texts: a 200-byte
// answer of the validation service and a 1 MiB one. The reader builds its
// value where rapidjson builds its DOM (Document::Parse with the reader's
// settings: iterative, UTF-8 validated); the writer writes the same values as
// rapidjson's Writer, both validating UTF-8 and both without. Each case
// builds a fresh value or writer per text, and the run prints the ratios of
// rapidjson's time to ours (higher is better for us), with their targets.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

#include "bench/ratios.h"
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

    void ParseJsonCase(benchmark::State& state) {
        const std::string& text = Text(state.range(0));
        for (auto _ : state) {
            NJson::TJsonValue value;
            NBench::Check(NJson::ParseJson(text.data(), text.size(), &value), "ParseJson failed");
            benchmark::DoNotOptimize(value);
        }
        state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
    }
    BENCHMARK(ParseJsonCase)->Name("ParseJson")->Arg(0)->Arg(1);

    void RapidjsonDomCase(benchmark::State& state) {
        const std::string& text = Text(state.range(0));
        for (auto _ : state) {
            rapidjson::Document dom;
            NBench::Check(!dom.Parse<ReaderFlags>(text.data(), text.size()).HasParseError(), "rapidjson failed");
            benchmark::DoNotOptimize(dom);
        }
        state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
    }
    BENCHMARK(RapidjsonDomCase)->Name("RapidjsonDom")->Arg(0)->Arg(1);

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

    void OurWriterCase(benchmark::State& state, bool validate) {
        const std::vector<TEvent>& events = Events(state.range(0));
        size_t bytes = 0;
        for (auto _ : state) {
            const TString out = WriteOurs(events, validate);
            bytes = out.size();
            benchmark::DoNotOptimize(out);
        }
        state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    }

    template <unsigned WriteFlags>
    void RapidjsonWriterCase(benchmark::State& state) {
        const std::vector<TEvent>& events = Events(state.range(0));
        size_t bytes = 0;
        for (auto _ : state) {
            rapidjson::StringBuffer out;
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
            bytes = out.GetSize();
            benchmark::DoNotOptimize(out);
        }
        state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    }

    BENCHMARK_CAPTURE(OurWriterCase, , true)->Name("TextWriter")->Arg(0)->Arg(1);
    BENCHMARK(RapidjsonWriterCase<rapidjson::kWriteValidateEncodingFlag>)->Name("RapidjsonWriter")->Arg(0)->Arg(1);
    BENCHMARK_CAPTURE(OurWriterCase, , false)->Name("TextWriterUnchecked")->Arg(0)->Arg(1);
    BENCHMARK(RapidjsonWriterCase<rapidjson::kWriteNoFlags>)->Name("RapidjsonWriterUnchecked")->Arg(0)->Arg(1);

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
            NJson::TJsonValue back;
            NBench::Check(NJson::ParseJson(written.data(), written.size(), &back), "written text does not read");
            NBench::Check(NJson::NTesting::Difference(back, dom).empty(), "written text reads as another value");
        }
    }
}  // namespace

int main(int argc, char** argv) {
    CheckAgreement();
    std::printf("answers: %zu and %zu bytes\n", Text(0).size(), Text(1).size());
    return NBenchRatios::RunAndPrint(
        argc, argv,
        {
            {"rapidjson DOM / ParseJson, 200 B", "RapidjsonDom/0", "ParseJson/0", "at least 0.6"},
            {"rapidjson DOM / ParseJson, 1 MiB", "RapidjsonDom/1", "ParseJson/1", "at least 0.6"},
            {"rapidjson Writer / text writer, 200 B, UTF-8 checked", "RapidjsonWriter/0", "TextWriter/0",
             "at least 0.7"},
            {"rapidjson Writer / text writer, 1 MiB, UTF-8 checked", "RapidjsonWriter/1", "TextWriter/1",
             "at least 0.7"},
            {"rapidjson Writer / text writer, 200 B, unchecked", "RapidjsonWriterUnchecked/0", "TextWriterUnchecked/0",
             "at least 0.7"},
            {"rapidjson Writer / text writer, 1 MiB, unchecked", "RapidjsonWriterUnchecked/1", "TextWriterUnchecked/1",
             "at least 0.7"},
        });
}

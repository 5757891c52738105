// How "pakrel" echoes fare over a network path that bench/pakrel_path_relay.py
// imitates between the client bus and a server on loopback: delay, loss, a
// size limit that may change over time (a path that stops carrying jumbo
// datagrams), a rate limit, and forged ProbeReplies. Same-host segments are
// off, so every message goes in data datagrams that show the packet size.
//
//   setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice build/Release/bench/pakrel_path_bench SCENARIO [--OPTION VALUE]...
//
// Scenarios: forger, standard, change, nofallback, flap, control, loss, slow
// (their parameters are printed with the results; `--help` lists them and the
// options). Variants by override: `forger --delay 5`, `standard --delay 5`,
// `loss --delay 150 --loss 0.05`, `slow --rate-s2c 3000`, and a path that
// changes while the peers are quiet: `control --duration 185 --idle-from 40
// --idle-for 100 --change-at 90 --after 140`. Each runs in real
// time (100 to 185 s; open echoes are awaited up to 60 s more) and ends in a
// block of "stream ...", "relay ...", "timeline ..." lines, one figure a line:
//   stream SIZE@PERIOD ok OK/SENT failed F waiting W median S p99 S max S
//   stream SIZE@PERIOD after T ...   the same for the echoes sent at T s or later
//   stream SIZE@PERIOD error N TEXT  how often each failure text came
//   lone I size BYTES sent-at T ok|failed|waiting SECONDS [TEXT]
//   relay fallbacks client N server M   jumbo to standard turns in a side's transfers
//   relay ...                           the relay's other counts (see pakrel_path_relay.py)
//   timeline FROM-TO ok N client-data jumbo J standard S server-data jumbo J standard S

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "library/cpp/kiv/http/testing/peers.h"
#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/pakrel/pakrel.h"
#include "library/cpp/pakrel/udp_http/payload.h"
#include "util/system/testing/program_path.h"

namespace {
    constexpr double DrainTime = 60;  // how long open requests are awaited after the last one went
    constexpr double Bin = 10;        // timeline seconds

    struct TStream {
        size_t Size;
        double Period;
    };

    struct TScenario {
        std::string Name;
        std::vector<TStream> Streams;
        std::vector<size_t> Lone;  // requests sent one at a time, each alone on the path
        double Duration = 100;
        double Delay = 0;  // one-way ms, both ways
        double Loss = 0;
        int Size = 0;          // longest datagram carried both ways from the start, 0 for any
        double ChangeAt = -1;  // from then on, over 1400 bytes dropped both ways
        double Flap = 0;       // over 1400 dropped for this long, then carried as long, and so on
        double RateC2s = 0, RateS2c = 0, Buffer = 1 << 20;
        double ForgeClient = 0, ForgeServer = 0;
        double Patience = 0;  // 0: none
        double IdleFrom = 0, IdleFor = 0;  // the streams send nothing in this span
        double After = -1;    // figures also for the echoes sent at or after this time
        bool Timeline = false;
        int Seed = 1;
        std::string Relay;                                     // the relay script, if not the built one
        std::string Path;                                      // more relay settings
        std::vector<std::pair<std::string, std::string>> At;  // more relay changes
    };

    TScenario Named(const std::string& name) {
        TScenario s;
        s.Name = name;
        s.Streams = {{64 << 10, 1}};
        if (name == "forger" || name == "standard") {
            s.Delay = 50;
            s.Size = 1400;
            s.ForgeClient = name == "forger" ? 0.25 : 0;
        } else if (name == "change") {
            s.Delay = 50;
            s.ChangeAt = 20;
            s.After = 25;
            s.Timeline = true;
        } else if (name == "nofallback") {
            s.Streams = {{1 << 20, 2}, {64 << 10, 0.5}};
            s.Duration = 120;
        } else if (name == "flap") {
            s.Streams = {{64 << 10, 0.5}};
            s.Delay = 50;
            s.Flap = 10;
            s.Duration = 185;
            s.Timeline = true;
        } else if (name == "control") {
            s.Streams = {{64 << 10, 0.5}};
        } else if (name == "loss") {
            s.Delay = 50;
            s.Loss = 0.01;
        } else if (name == "slow") {
            s.Streams.clear();
            s.Lone = {50, 50, 50, 50, 50, 64 << 10};
            s.RateS2c = 5000;
            s.Duration = 0;
        } else {
            s.Name.clear();
        }
        return s;
    }

    const char Usage[] =
        "usage: pakrel_path_bench SCENARIO [--OPTION VALUE]...\n"
        "scenarios (64 KiB every 1 s for 100 s unless said):\n"
        "  forger      50 ms one-way, over 1400 bytes dropped both ways, ProbeReply forged to the client every 0.25 s\n"
        "  standard    the same without the forger\n"
        "  change      50 ms one-way, over 1400 dropped both ways from 20 s on; figures after 25 s apart\n"
        "  nofallback  no fault; 1 MiB every 2 s beside 64 KiB every 0.5 s for 120 s\n"
        "  flap        50 ms one-way, 64 KiB every 0.5 s for 185 s, over 1400 dropped 10 s, carried 10 s, ...\n"
        "  control     no fault; 64 KiB every 0.5 s\n"
        "  loss        50 ms one-way, 1 % loss each way\n"
        "  slow        5000 bytes/s toward the client (1 MiB queue); five lone 50-byte echoes, then a 64 KiB one\n"
        "options: --delay MS --loss FRACTION --size BYTES --change-at S --flap S --rate-s2c B/S --rate-c2s B/S\n"
        "  --buffer BYTES --forge S --forge-server S --duration S --stream SIZE@PERIOD (again for more;\n"
        "  SIZE may end in K or M) --lone SIZE,SIZE,... --patience S --after S --timeline 0|1 --seed N\n"
        "  --path SETTINGS --at T SETTINGS (raw relay settings, see pakrel_path_relay.py) --relay SCRIPT\n"
        "  --idle-from S --idle-for S (the streams send nothing then)\n";

    size_t ParseSize(const std::string& text) {
        char* end = nullptr;
        const double value = strtod(text.c_str(), &end);
        const double unit = *end == 'K' ? 1024 : *end == 'M' ? 1 << 20 : 1;
        return static_cast<size_t>(value * unit);
    }

    std::string SizeText(size_t size) {
        char text[32];
        if (size >= (1 << 20) && size % (1 << 20) == 0) {
            snprintf(text, sizeof(text), "%zuMiB", size >> 20);
        } else if (size >= 1024 && size % 1024 == 0) {
            snprintf(text, sizeof(text), "%zuKiB", size >> 10);
        } else {
            snprintf(text, sizeof(text), "%zuB", size);
        }
        return text;
    }

    // Applies `--name value` overrides; false with a message on a bad one.
    bool Override(TScenario& s, int argc, char** argv) {
        bool streamsGiven = false;
        for (int i = 2; i < argc; i += 2) {
            const std::string name = argv[i];
            if (i + 1 >= argc || name.rfind("--", 0) != 0) {
                fprintf(stderr, "option %s needs a value\n", argv[i]);
                return false;
            }
            const std::string value = argv[i + 1];
            const double number = atof(value.c_str());
            const std::map<std::string, double*> numbers = {
                {"--delay", &s.Delay},       {"--loss", &s.Loss},           {"--change-at", &s.ChangeAt},
                {"--flap", &s.Flap},         {"--rate-s2c", &s.RateS2c},    {"--rate-c2s", &s.RateC2s},
                {"--buffer", &s.Buffer},     {"--forge", &s.ForgeClient},   {"--forge-server", &s.ForgeServer},
                {"--duration", &s.Duration}, {"--patience", &s.Patience},   {"--after", &s.After},
                {"--idle-from", &s.IdleFrom}, {"--idle-for", &s.IdleFor}};
            if (auto it = numbers.find(name); it != numbers.end()) {
                *it->second = number;
            } else if (name == "--size") {
                s.Size = static_cast<int>(number);
            } else if (name == "--seed") {
                s.Seed = static_cast<int>(number);
            } else if (name == "--timeline") {
                s.Timeline = number != 0;
            } else if (name == "--path") {
                s.Path = value;
            } else if (name == "--at" && i + 2 < argc) {
                s.At.emplace_back(value, argv[i + 2]);
                ++i;
            } else if (name == "--stream" && value.find('@') != std::string::npos) {
                if (!streamsGiven) {
                    s.Streams.clear();
                    s.Lone.clear();
                    streamsGiven = true;
                }
                s.Streams.push_back({ParseSize(value), atof(value.substr(value.find('@') + 1).c_str())});
            } else if (name == "--lone") {
                s.Streams.clear();
                s.Lone.clear();
                for (size_t start = 0; start < value.size();) {
                    const size_t comma = std::min(value.find(',', start), value.size());
                    s.Lone.push_back(ParseSize(value.substr(start, comma - start)));
                    start = comma + 1;
                }
            } else if (name == "--relay") {
                s.Relay = value;
            } else {
                fprintf(stderr, "unknown option %s\n", name.c_str());
                return false;
            }
        }
        for (const TStream& stream : s.Streams) {
            if (!(stream.Period > 0) || stream.Size == 0) {
                fprintf(stderr, "a stream needs a size and a period above 0\n");
                return false;
            }
        }
        return true;
    }

    double Monotonic() {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
    }

    std::string Number(double value) {
        char text[32];
        snprintf(text, sizeof(text), "%g", value);
        return text;
    }

    std::string StreamName(const TStream& stream) {
        return SizeText(stream.Size) + "@" + Number(stream.Period) + "s";
    }

    // The relay in a process of its own, started on `epoch` (CLOCK_MONOTONIC
    // seconds); its counts come when it is told to stop.
    class TRelay {
    public:
        TRelay(const std::string& script, const TScenario& s, int serverPort, double epoch)
            : Child_(Args(script, s, serverPort, epoch)) {
            Port = atoi(Child_.Line().c_str());
        }

        // Stops the relay and returns the lines of its report.
        std::vector<std::string> Stop() {
            Child_.CloseInput();
            std::vector<std::string> lines;
            for (std::string line; !(line = Child_.NextLine(10000)).empty();) {
                lines.push_back(line);
            }
            return lines;
        }

        int Port = 0;  // where the client sends; 0 when the relay did not start

    private:
        static std::vector<std::string> Args(const std::string& script, const TScenario& s, int serverPort,
                                             double epoch) {
            std::vector<std::string> args = {"/usr/bin/python3", script, std::to_string(serverPort), "--epoch",
                                              std::to_string(epoch), "--seed", std::to_string(s.Seed),
                                              "--forge-client", Number(s.ForgeClient), "--forge-server",
                                              Number(s.ForgeServer), "--bin", Number(Bin)};
            std::string path = "delay=" + Number(s.Delay) + ",loss=" + Number(s.Loss) + ",size=" +
                               std::to_string(s.Size) + ",buffer=" + Number(s.Buffer) +
                               ",c2s.rate=" + Number(s.RateC2s) + ",s2c.rate=" + Number(s.RateS2c);
            args.insert(args.end(), {"--path", s.Path.empty() ? path : path + "," + s.Path});
            if (s.ChangeAt >= 0) {
                args.insert(args.end(), {"--at", Number(s.ChangeAt), "size=1400"});
            }
            for (int k = 0; s.Flap > 0 && k * s.Flap < s.Duration + DrainTime; ++k) {
                args.insert(args.end(), {"--at", Number(k * s.Flap), k % 2 ? "size=0" : "size=1400"});
            }
            for (const auto& [at, settings] : s.At) {
                args.insert(args.end(), {"--at", at, settings});
            }
            return args;
        }

        NHttpTesting::TChild Child_;
    };

    class TEcho: public NKiv::IOnRequest {
    public:
        void OnRequest(NKiv::IRequestRef request) override {
            NKiv::IRequest::TData reply(request->Data().begin(), request->Data().end());
            request->SendReply(reply);
        }
    };

    // One echo: sent at `SentAt` seconds after the epoch, then ok with its
    // latency, failed with a text, or still waiting.
    struct TEchoRecord {
        size_t Stream = 0;
        double SentAt = 0;
        enum { Waiting, Ok, Failed } Outcome = Waiting;
        double Latency = 0;
        std::string Error;
        TString Data;
        NKiv::THandleRef Handle;
    };

    // Sends `data` and files its record; a request that cannot start fails at once.
    TEchoRecord Send(const TString& url, size_t stream, size_t size, size_t serial, double at) {
        TEchoRecord r;
        r.Stream = stream;
        r.SentAt = at;
        r.Data = TString(size, 'a');
        for (size_t i = 0; i < size; i += 997) {
            r.Data[i] = static_cast<char>(serial + i / 997);  // every echo carries its own bytes
        }
        try {
            r.Handle = NKiv::Request(NKiv::TMessage(url, r.Data));
        } catch (const std::exception& error) {
            r.Outcome = TEchoRecord::Failed;
            r.Error = error.what();
        }
        return r;
    }

    // Settles `r` if its answer came, or gives it up past `patience` (0: none).
    void Settle(TEchoRecord& r, double now, double patience) {
        if (r.Outcome != TEchoRecord::Waiting) {
            return;
        }
        NKiv::TResponseRef answer;
        if (!r.Handle->IsAnswered() || !r.Handle->Wait(answer, NKiv::NoDeadline) || !answer) {
            if (patience > 0 && now - r.SentAt >= patience) {
                r.Handle->Cancel();
                r.Outcome = TEchoRecord::Failed;
                r.Error = "gave up after " + Number(patience) + " s";
            }
            return;
        }
        r.Latency = answer->Duration ? double(answer->Duration) * 1e-6 : now - r.SentAt;
        if (answer->Error) {
            r.Outcome = TEchoRecord::Failed;
            r.Error = answer->Error->Text.c_str();
        } else if (answer->Data != r.Data) {
            r.Outcome = TEchoRecord::Failed;
            r.Error = "answered with other bytes";
        } else {
            r.Outcome = TEchoRecord::Ok;
        }
        r.Data = TString();
    }

    double Quantile(std::vector<double> values, double q) {
        std::sort(values.begin(), values.end());
        const size_t rank = static_cast<size_t>(std::ceil(q * double(values.size())));
        return values[std::max<size_t>(rank, 1) - 1];
    }

    // "ok 100/100 failed 0 waiting 0 median 0.420 p99 4.300" of the records that `take`.
    std::string Summary(const std::vector<TEchoRecord>& records, const std::function<bool(const TEchoRecord&)>& take) {
        size_t sent = 0, ok = 0, failed = 0;
        std::vector<double> latencies;
        for (const TEchoRecord& r : records) {
            if (take(r)) {
                ++sent;
                failed += r.Outcome == TEchoRecord::Failed;
                if (r.Outcome == TEchoRecord::Ok) {
                    ++ok;
                    latencies.push_back(r.Latency);
                }
            }
        }
        char text[160];
        snprintf(text, sizeof(text), "ok %zu/%zu failed %zu waiting %zu", ok, sent, failed, sent - ok - failed);
        std::string result = text;
        if (!latencies.empty()) {
            snprintf(text, sizeof(text), " median %.3f p99 %.3f max %.3f", Quantile(latencies, 0.5),
                     Quantile(latencies, 0.99), Quantile(latencies, 1));
        } else {
            snprintf(text, sizeof(text), " median - p99 - max -");
        }
        return result + text;
    }

    void PrintParameters(const TScenario& s) {
        printf("scenario %s\n", s.Name.c_str());
        std::string streams = "-", lone = "-";
        for (const TStream& stream : s.Streams) {
            streams = (streams == "-" ? "" : streams + ",") + StreamName(stream);
        }
        for (size_t size : s.Lone) {
            lone = (lone == "-" ? "" : lone + ",") + SizeText(size);
        }
        printf("param streams %s lone %s duration %g\n", streams.c_str(), lone.c_str(), s.Duration);
        printf("param delay-ms %g loss %g size %d change-at %g flap %g\n", s.Delay, s.Loss, s.Size, s.ChangeAt, s.Flap);
        printf("param rate-c2s %g rate-s2c %g buffer %.0f forge-client %g forge-server %g\n", s.RateC2s, s.RateS2c,
               s.Buffer, s.ForgeClient, s.ForgeServer);
        printf("param patience %g after %g seed %d path %s extra-changes %zu idle-from %g idle-for %g\n", s.Patience,
               s.After, s.Seed, s.Path.empty() ? "-" : s.Path.c_str(), s.At.size(), s.IdleFrom, s.IdleFor);
    }

    // The streams, sent on their periods from the epoch for the duration,
    // then awaited up to DrainTime after the last went.
    std::vector<TEchoRecord> RunStreams(const TScenario& s, const TString& url, double epoch) {
        std::vector<TEchoRecord> records;
        std::vector<size_t> sent(s.Streams.size(), 0);
        double lastSent = 0;
        for (;;) {
            const double now = Monotonic() - epoch;
            bool more = false;
            for (size_t i = 0; i < s.Streams.size(); ++i) {
                const TStream& stream = s.Streams[i];
                for (double at; (at = double(sent[i]) * stream.Period) < s.Duration && at <= now;) {
                    if (at >= s.IdleFrom && at < s.IdleFrom + s.IdleFor) {
                        ++sent[i];
                        continue;
                    }
                    records.push_back(Send(url, i, stream.Size, records.size(), now));
                    ++sent[i];
                    lastSent = now;
                }
                more = more || double(sent[i]) * stream.Period < s.Duration;
            }
            bool open = false;
            for (TEchoRecord& r : records) {
                Settle(r, now, s.Patience);
                open = open || r.Outcome == TEchoRecord::Waiting;
            }
            if (!more && (!open || now > lastSent + DrainTime)) {
                return records;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The lone requests, each sent when the one before settled (or was
    // awaited for the patience, else DrainTime), reported one a line.
    std::vector<TEchoRecord> RunLone(const TScenario& s, const TString& url, double epoch) {
        std::vector<TEchoRecord> records;
        const double wait = s.Patience > 0 ? s.Patience : DrainTime;
        for (size_t i = 0; i < s.Lone.size(); ++i) {
            records.push_back(Send(url, 0, s.Lone[i], i, Monotonic() - epoch));
            TEchoRecord& r = records.back();
            for (double now; (now = Monotonic() - epoch) < r.SentAt + wait && r.Outcome == TEchoRecord::Waiting;) {
                Settle(r, now, s.Patience);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            printf("lone %zu size %zu sent-at %.1f %s %.3f%s%s\n", i + 1, s.Lone[i], r.SentAt,
                   r.Outcome == TEchoRecord::Ok ? "ok" : r.Outcome == TEchoRecord::Failed ? "failed" : "waiting",
                   r.Outcome == TEchoRecord::Waiting ? wait : r.Latency, r.Error.empty() ? "" : " ",
                   r.Error.c_str());
        }
        return records;
    }

    void Report(const TScenario& s, const std::vector<TEchoRecord>& records, const std::vector<std::string>& relay) {
        for (size_t i = 0; i < s.Streams.size(); ++i) {
            const std::string name = StreamName(s.Streams[i]);
            printf("stream %s %s\n", name.c_str(),
                   Summary(records, [&](const TEchoRecord& r) { return r.Stream == i; }).c_str());
            if (s.After >= 0) {
                printf("stream %s after %g %s\n", name.c_str(), s.After,
                       Summary(records, [&](const TEchoRecord& r) { return r.Stream == i && r.SentAt >= s.After; })
                           .c_str());
            }
            std::map<std::string, size_t> errors;
            for (const TEchoRecord& r : records) {
                if (r.Stream == i && r.Outcome == TEchoRecord::Failed) {
                    ++errors[r.Error];
                }
            }
            for (const auto& [text, count] : errors) {
                printf("stream %s error %zu %s\n", name.c_str(), count, text.c_str());
            }
        }
        for (const std::string& line : relay) {
            if (line.rfind("bin ", 0) != 0) {
                printf("%s\n", line.c_str());
            }
        }
        if (!s.Timeline) {
            return;
        }
        // Ok echoes by when they were answered, beside the data datagrams of each side.
        std::map<int, size_t> ok;
        for (const TEchoRecord& r : records) {
            ok[static_cast<int>((r.SentAt + r.Latency) / Bin)] += r.Outcome == TEchoRecord::Ok;
        }
        for (const std::string& line : relay) {
            int bin, cj, cs, sj, ss;
            if (sscanf(line.c_str(), "bin %d %d %d %d %d", &bin, &cj, &cs, &sj, &ss) == 5) {
                printf("timeline %g-%g ok %zu client-data jumbo %d standard %d server-data jumbo %d standard %d\n",
                       bin * Bin, (bin + 1) * Bin, ok[bin], cj, cs, sj, ss);
            }
        }
    }
}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    TScenario s = Named(argc > 1 ? argv[1] : "");
    if (s.Name.empty() || !Override(s, argc, argv)) {
        fputs(Usage, stderr);
        return 2;
    }
    const std::string script = s.Relay.empty() ? ProgramRelativePath(PAKREL_PATH_RELAY) : s.Relay;
    PrintParameters(s);

    NKivPakrel::NPrivate::SetSegmentsAllowed(false);
    TEcho echo;
    NKiv::IRequesterRef server =
        NPakRel::PakrelProtocol()->CreateRequester(&echo, NKiv::TParsedLocation("pakrel://*:0"));
    // The epoch leaves the relay time to start; its schedule and the streams count from it.
    const double epoch = Monotonic() + 1;
    TRelay relay(script, s, NPakRel::ServerPort(*server), epoch);
    if (relay.Port == 0) {
        fprintf(stderr, "the relay %s did not start\n", script.c_str());
        return 1;
    }
    const TString url = "pakrel://127.0.0.1:" + TString(std::to_string(relay.Port).c_str()) + "/echo";
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, epoch - Monotonic())));
    const std::vector<TEchoRecord> records = s.Lone.empty() ? RunStreams(s, url, epoch) : RunLone(s, url, epoch);
    Report(s, records, relay.Stop());
    printf("elapsed %.1f\n", Monotonic() - epoch);
    return 0;
}

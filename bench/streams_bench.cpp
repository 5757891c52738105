// Speed of the zlib streams and of buffered line reading, each beside its
// baseline on the same 64 MiB of text in one run:
//   - TZLibCompress (gzip, level 6) against deflate called directly with the
//     same input pieces and the same 8192-byte output buffer;
//   - TZLibDecompress against inflate called directly into the same buffer;
//   - TFileInput::ReadLine against std::getline on an std::ifstream.
// Each pair runs four times, alternating which goes first; the best time of each counts. A
// ratio above 1 means the stream is faster than its baseline.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>

#include <zlib.h>

#include "bench/side_by_side.h"
#include "util/generic/string.h"
#include "util/stream/file.h"
#include "util/stream/mem.h"
#include "util/stream/zlib.h"

namespace {
    using NBench::Check;
    using NBench::Seconds;
    using NBench::TSink;

    constexpr size_t TextSize = 64 << 20;
    constexpr size_t Piece = 64 << 10;
    constexpr size_t OutBuf = 8192;

    // Builds log-like lines from a fixed seed, so every run sees the same text. Each line has 3 to
    // 22 words from the table, then a random number and a newline. The result is cut to exactly
    // TextSize, so the last line may end mid-word.
    std::string MakeText() {
        static const char* const words[] = {"GET", "/api/v1/items", "200", "user=alice", "token", "session",
                                            "upstream", "latency_ms=12", "cache", "miss", "POST", "id=4711"};
        std::mt19937 rng(7);
        std::string text;
        text.reserve(TextSize + 256);
        while (text.size() < TextSize) {
            const int count = 3 + static_cast<int>(rng() % 20);
            for (int i = 0; i < count; ++i) {
                // The modulus 12 matches the number of entries in words; it must change if the
                // table does.
                text += words[rng() % 12];
                text.push_back(' ');
            }
            text += std::to_string(rng());
            text.push_back('\n');
        }
        text.resize(TextSize);
        return text;
    }

    // Times each side four times and keeps the fastest. Even rounds run the stream first and odd
    // rounds the baseline, so neither side always runs warm. For example, a stream time of 0.5 s
    // and a baseline of 0.6 s print 128.0 and 106.7 MiB/s and a ratio of 1.200.
    void Compare(const char* name, const std::function<void()>& stream, const std::function<void()>& baseline) {
        double best = 1e9;
        double bestBase = 1e9;
        for (int round = 0; round < 4; ++round) {
            if (round % 2) {
                bestBase = std::min(bestBase, Seconds(baseline));
                best = std::min(best, Seconds(stream));
            } else {
                best = std::min(best, Seconds(stream));
                bestBase = std::min(bestBase, Seconds(baseline));
            }
        }
        // 64 / seconds is MiB/s only because every workload handles TextSize bytes of text (64 <<
        // 20); changing TextSize makes these figures wrong.
        std::printf("%-34s stream %8.1f MiB/s   baseline %8.1f MiB/s   ratio %.3f\n", name, 64 / best, 64 / bestBase,
                    bestBase / best);
    }

}  // namespace

int main() {
    const std::string text = MakeText();

    TSink streamOut;
    TSink directOut;
    streamOut.Data.reserve(TextSize);
    directOut.Data.reserve(TextSize);
    Compare(
        "gzip compress (level 6)",
        [&] {
            // Cleared each round so the Check after Compare sees one round's output; the earlier
            // reserve keeps the capacity.
            streamOut.Data.clear();
            TZLibCompress out(TZLibCompressOptions{&streamOut, ZLib::GZip, 6, OutBuf, {}});
            for (size_t pos = 0; pos < text.size(); pos += Piece) {
                out.Write(text.data() + pos, std::min(Piece, text.size() - pos));
            }
            // Finish writes the gzip trailer; without it the bytes would differ from the direct
            // deflate output.
            out.Finish();
        },
        [&] {
            directOut.Data.clear();
            z_stream z{};
            // A window of 31, that is 15 plus 16, selects the gzip wrapper with a 32 KiB window.
            deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
            gz_header header{};
            header.os = 3;
            // The Check on the compressed bytes needs identical output, so this header must match
            // the one the stream writes.
            deflateSetHeader(&z, &header);
            char buf[OutBuf];
            // Calls deflate again while it fills the whole buffer, and under Z_FINISH until
            // Z_STREAM_END. Only the bytes produced, OutBuf - avail_out, are written, which may be
            // zero.
            auto drain = [&](int flush) {
                int rc;
                do {
                    z.next_out = reinterpret_cast<Bytef*>(buf);
                    z.avail_out = OutBuf;
                    rc = deflate(&z, flush);
                    directOut.Write(buf, OutBuf - z.avail_out);
                } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
            };
            for (size_t pos = 0; pos < text.size(); pos += Piece) {
                z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + pos));
                z.avail_in = static_cast<uInt>(std::min(Piece, text.size() - pos));
                drain(Z_NO_FLUSH);
            }
            drain(Z_FINISH);
            deflateEnd(&z);
        });
    Check(streamOut.Data == directOut.Data, "compressed bytes");
    // This copy is the input for both decompressors.
    const std::string packed = streamOut.Data;

    // Sized up front so both sides write in place and neither pays for growth.
    std::string streamText(TextSize, 0);
    std::string directText(TextSize, 0);
    Compare(
        "gzip decompress",
        [&] {
            TMemoryInput input(packed.data(), packed.size());
            TZLibDecompress in(&input, ZLib::GZip);
            size_t pos = 0;
            // Each read asks for at most OutBuf bytes and never goes past TextSize; a read of 0
            // ends the loop.
            while (const size_t got = in.Read(streamText.data() + pos, std::min(OutBuf, TextSize - pos))) {
                pos += got;
            }
            Check(pos == TextSize, "decompressed size");
        },
        [&] {
            z_stream z{};
            inflateInit2(&z, 31);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
            z.avail_in = static_cast<uInt>(packed.size());
            size_t pos = 0;
            int rc = Z_OK;
            // Z_STREAM_END or any error code stops the loop; the Check on the decompressed bytes
            // catches a short or wrong result.
            while (rc == Z_OK) {
                // Clamped so the last call cannot write past directText.
                const size_t want = std::min(OutBuf, TextSize - pos);
                z.next_out = reinterpret_cast<Bytef*>(directText.data() + pos);
                z.avail_out = static_cast<uInt>(want);
                rc = inflate(&z, Z_SYNC_FLUSH);
                pos += want - z.avail_out;
            }
            inflateEnd(&z);
        });
    Check(streamText == text && directText == text, "decompressed bytes");

    // mkstemp replaces the XXXXXX in place, so path then names the created file both readers open.
    char path[] = "/tmp/veskler-lines-XXXXXX";
    const int fd = ::mkstemp(path);
    // A single write must store the whole text, or the Check stops the run.
    Check(fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "temporary file");
    ::close(fd);
    size_t streamLines = 0;
    size_t directLines = 0;
    Compare(
        "line reading (TFileInput/getline)",
        [&] {
            TFileInput in(path);
            TString line;
            streamLines = 0;
            while (in.ReadLine(line)) {
                ++streamLines;
            }
        },
        [&] {
            std::ifstream in(path);
            std::string line;
            directLines = 0;
            while (std::getline(in, line)) {
                ++directLines;
            }
        });
    ::unlink(path);
    // Both readers must see the same number of lines, or their times cover different work.
    Check(streamLines == directLines, "line counts");
    return 0;
}

// Speed of the brotli, bzip2 and LZMA stream filters, each beside the
// library's own streaming API driven directly with the same buffer sizes, over
// log-like text (64 MiB, or the size in MiB given as the first argument):
//   - compress: 64 KiB writes into the filter, against the encoder fed the
//     same pieces (brotli quality 4 taking the encoder's own output, bzip2
//     level 6 through an 8192-byte buffer, LZMA level 7 through the SDK's
//     stream callbacks);
//   - decompress: 64 KiB reads from the filter over an in-memory slave,
//     against the decoder fed the same input steps (8192 bytes; 4096 for LZMA)
//     into the same 64 KiB output.
// Each pair runs twice, alternating which goes first; the best time of each
// counts. A ratio above 1 means the filter is faster than the library alone.
//
//   stream_filters_bench --large [GiB]
// instead sends 1 GiB (or the given GiB) of text through each filter, the
// compressed stream going to a temporary file and back, checking every byte
// and printing the resident memory at each quarter: it stays flat.

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <bzlib.h>
extern "C" {
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>
}

#include "bench/side_by_side.h"
#include "library/cpp/blockcodecs/codecs/testing/corpus.h"
#include "library/cpp/streams/brotli/brotli.h"
#include "library/cpp/streams/bzip2/bzip2.h"
#include "library/cpp/streams/lzma/lzma.h"
#include "util/stream/file.h"
#include "util/stream/mem.h"

namespace {
    using NBench::Check;
    using NBench::Seconds;
    using NBench::TSink;

    // Every write into a filter and every read out of one moves at most this many bytes, and the
    // direct library drivers use the same size, so both sides work in equal steps.
    constexpr size_t Piece = 64 << 10;
    // The input step of the direct brotli and bzip2 decoders, the bzip2 encoder's output buffer,
    // and the buffer size passed to the filters that take one.
    constexpr size_t InBuf = 8192;
    constexpr size_t LzmaInBuf = 4096;
    constexpr int BrotliQuality = 4;
    // Each library's setting is given to both the filter and the direct driver; the byte-for-byte
    // checks after each compress pass need them to match.
    constexpr int BZipLevel = 6;
    constexpr int LzmaLevel = 7;

    // Runs the filter and the direct driver twice each, alternating which goes first, then prints
    // MiB/s from the best time of each. For example, 64 MiB with a best filter time of 0.5 s and a
    // best library time of 0.6 s prints 128.0 and 106.7 MiB/s and a ratio of 1.200.
    void Compare(const char* name, double mib, const std::function<void()>& filter,
                 const std::function<void()>& direct) {
        const NBench::TBestTimes best = NBench::BestOfAlternating(filter, direct, 2);
        std::printf("%-22s filter %8.1f MiB/s   library %8.1f MiB/s   ratio %.3f\n", name, mib / best.Subject,
                    mib / best.Baseline, best.Baseline / best.Subject);
        // Flushing after each row makes the progress show up during a long run even when stdout is
        // a pipe.
        std::fflush(stdout);
    }

    // `args` go to the filter's constructor after the sink, for example the brotli quality or the
    // bzip2 level and buffer size.
    template <typename TCompress, typename... TArgs>
    void FilterCompress(const std::string& text, TSink& sink, TArgs... args) {
        // Clearing keeps the capacity reserved in Speed, so repeated runs append into the same
        // memory and do not reallocate.
        sink.Data.clear();
        TCompress out(&sink, args...);
        for (size_t pos = 0; pos < text.size(); pos += Piece) {
            out.Write(text.data() + pos, std::min(Piece, text.size() - pos));
        }
        // Finish writes the end of the compressed stream; without it the output could not be
        // compared with the direct encoder's.
        out.Finish();
    }

    template <typename TDecompress, typename... TArgs>
    size_t FilterDecompress(const std::string& packed, std::string& out, TArgs... args) {
        TMemoryInput input(packed.data(), packed.size());
        TDecompress in(&input, args...);
        size_t pos = 0;
        while (const size_t got = in.Read(out.data() + pos, std::min(Piece, out.size() - pos))) {
            pos += got;
        }
        return pos;
    }

    void BrotliCompress(const std::string& text, TSink& sink) {
        sink.Data.clear();
        BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, BrotliQuality);
        // Feeds one piece with `op`. The output pointers are null and `availableOut` is 0, so the
        // encoder keeps its output internally and BrotliEncoderTakeOutput hands it over. The loop
        // repeats until the input is used up and no output is left.
        auto run = [&](const char* data, size_t size, BrotliEncoderOperation op) {
            size_t availableIn = size;
            const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(data);
            size_t availableOut = 0;
            do {
                BrotliEncoderCompressStream(encoder, op, &availableIn, &nextIn, &availableOut, nullptr, nullptr);
                size_t n = 0;
                const uint8_t* output = BrotliEncoderTakeOutput(encoder, &n);
                sink.Data.append(reinterpret_cast<const char*>(output), n);
            } while (availableIn || BrotliEncoderHasMoreOutput(encoder));
        };
        for (size_t pos = 0; pos < text.size(); pos += Piece) {
            run(text.data() + pos, std::min(Piece, text.size() - pos), BROTLI_OPERATION_PROCESS);
        }
        // A flush and then a finish with no input close the stream after the last piece.
        run(nullptr, 0, BROTLI_OPERATION_FLUSH);
        run(nullptr, 0, BROTLI_OPERATION_FINISH);
        BrotliEncoderDestroyInstance(encoder);
    }

    // Returns the number of decoded bytes. A new input step of at most InBuf bytes is given only
    // when the last one is used up and the decoder asks for more. Each call gets at most Piece
    // bytes of room, so NEEDS_MORE_OUTPUT just loops with fresh room. The loop also stops when the
    // input runs out before the stream ends.
    size_t BrotliDecompress(const std::string& packed, std::string& out) {
        BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        size_t inPos = 0;
        size_t outPos = 0;
        size_t availableIn = 0;
        const uint8_t* nextIn = nullptr;
        BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
        while (result != BROTLI_DECODER_RESULT_SUCCESS && result != BROTLI_DECODER_RESULT_ERROR) {
            if (!availableIn && result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
                if (inPos == packed.size()) {
                    break;
                }
                nextIn = reinterpret_cast<const uint8_t*>(packed.data() + inPos);
                availableIn = std::min(InBuf, packed.size() - inPos);
                inPos += availableIn;
            }
            size_t availableOut = std::min(Piece, out.size() - outPos);
            uint8_t* nextOut = reinterpret_cast<uint8_t*>(out.data() + outPos);
            const size_t want = availableOut;
            result = BrotliDecoderDecompressStream(decoder, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
            // `want - availableOut` is what this call wrote; for example, 65536 offered and 1024
            // left unused adds 64512.
            outPos += want - availableOut;
        }
        BrotliDecoderDestroyInstance(decoder);
        return outPos;
    }

    void BZipCompress(const std::string& text, TSink& sink) {
        sink.Data.clear();
        bz_stream z{};
        BZ2_bzCompressInit(&z, BZipLevel, 0, 0);
        char buf[InBuf];
        // BZ_RUN loops until this piece's input is consumed, and BZ_FINISH loops until
        // BZ_STREAM_END. Each pass empties the InBuf-byte buffer into the sink.
        auto drain = [&](int action) {
            int rc;
            do {
                z.next_out = buf;
                z.avail_out = InBuf;
                rc = BZ2_bzCompress(&z, action);
                sink.Data.append(buf, InBuf - z.avail_out);
            } while (action == BZ_FINISH ? rc != BZ_STREAM_END : z.avail_in != 0);
        };
        // With 64 MiB of text this makes 1024 BZ_RUN pieces of 64 KiB each.
        for (size_t pos = 0; pos < text.size(); pos += Piece) {
            z.next_in = const_cast<char*>(text.data() + pos);
            z.avail_in = static_cast<unsigned>(std::min(Piece, text.size() - pos));
            drain(BZ_RUN);
        }
        drain(BZ_FINISH);
        BZ2_bzCompressEnd(&z);
    }

    size_t BZipDecompress(const std::string& packed, std::string& out) {
        bz_stream z{};
        BZ2_bzDecompressInit(&z, 0, 0);
        size_t inPos = 0;
        size_t outPos = 0;
        int rc = BZ_OK;
        // Stops on BZ_STREAM_END or any error code, or when every input byte has been handed over
        // and the current step is used up. Output room per call is at most Piece bytes, as on the
        // brotli side.
        while (rc == BZ_OK) {
            if (!z.avail_in) {
                if (inPos == packed.size()) {
                    break;
                }
                z.next_in = const_cast<char*>(packed.data() + inPos);
                z.avail_in = static_cast<unsigned>(std::min(InBuf, packed.size() - inPos));
                inPos += z.avail_in;
            }
            const size_t want = std::min(Piece, out.size() - outPos);
            z.next_out = out.data() + outPos;
            z.avail_out = static_cast<unsigned>(want);
            rc = BZ2_bzDecompress(&z);
            outPos += want - z.avail_out;
        }
        BZ2_bzDecompressEnd(&z);
        return outPos;
    }

    // The allocator callbacks ignore their first argument, the allocator itself, and use the C
    // heap.
    void* LzmaAlloc(void*, size_t size) {
        return std::malloc(size);
    }
    void LzmaFree(void*, void* address) {
        std::free(address);
    }
    ISzAlloc LzmaAllocator = {&LzmaAlloc, &LzmaFree};

    // The SDK passes the callback a pointer to the ISeqInStream base. Deriving from it lets Read
    // cast that pointer back to reach `Text` and `Pos`.
    struct TLzmaIn: ISeqInStream {
        const std::string* Text;
        size_t Pos;
    };
    struct TLzmaOut: ISeqOutStream {
        TSink* Sink;
    };

    void LzmaCompress(const std::string& text, TSink& sink) {
        sink.Data.clear();
        CLzmaEncHandle encoder = LzmaEnc_Create(&LzmaAllocator);
        CLzmaEncProps props;
        LzmaEncProps_Init(&props);
        props.level = LzmaLevel;
        // The end mark lets LzmaDecompress and the filter stop at LZMA_STATUS_FINISHED_WITH_MARK
        // without being told the uncompressed size.
        props.writeEndMark = 1;
        LzmaEnc_SetProps(encoder, &props);
        Byte header[LZMA_PROPS_SIZE];
        SizeT headerSize = sizeof(header);
        // The encoded properties go first in the output, before the encoded data, and
        // LzmaDecompress reads them back from the first LZMA_PROPS_SIZE bytes.
        LzmaEnc_WriteProperties(encoder, header, &headerSize);
        sink.Data.append(reinterpret_cast<const char*>(header), headerSize);
        TLzmaIn in;
        // Hands out at most what was asked, at most Piece and at most what remains. At the end of
        // the text it returns a size of 0, which is how the stream tells the encoder that the
        // input is finished.
        in.Read = [](void* p, void* buf, size_t* size) -> SRes {
            TLzmaIn* self = static_cast<TLzmaIn*>(static_cast<ISeqInStream*>(p));
            *size = std::min({*size, Piece, self->Text->size() - self->Pos});
            std::memcpy(buf, self->Text->data() + self->Pos, *size);
            self->Pos += *size;
            return SZ_OK;
        };
        in.Text = &text;
        in.Pos = 0;
        TLzmaOut out;
        out.Write = [](void* p, const void* buf, size_t size) -> size_t {
            static_cast<TLzmaOut*>(static_cast<ISeqOutStream*>(p))
                ->Sink->Data.append(static_cast<const char*>(buf), size);
            return size;
        };
        out.Sink = &sink;
        LzmaEnc_Encode(encoder, &out, &in, nullptr, &LzmaAllocator, &LzmaAllocator);
        LzmaEnc_Destroy(encoder, &LzmaAllocator, &LzmaAllocator);
    }

    // The decoder sees only the window from `inPos` to `inEnd`. `inLen` comes back as the number
    // of bytes it consumed. The window's end moves forward by LzmaInBuf bytes only when the
    // decoder reports it needs more input. The first call has an empty window, so it only asks for
    // more input, and the first step follows.
    size_t LzmaDecompress(const std::string& packed, std::string& out) {
        CLzmaDec decoder;
        LzmaDec_Construct(&decoder);
        LzmaDec_Allocate(&decoder, reinterpret_cast<const Byte*>(packed.data()), LZMA_PROPS_SIZE, &LzmaAllocator);
        LzmaDec_Init(&decoder);
        size_t inPos = LZMA_PROPS_SIZE;
        size_t inEnd = inPos;
        size_t outPos = 0;
        for (;;) {
            SizeT inLen = inEnd - inPos;
            SizeT outLen = std::min(Piece, out.size() - outPos);
            ELzmaStatus status;
            const SRes rc = LzmaDec_DecodeToBuf(&decoder, reinterpret_cast<Byte*>(out.data() + outPos), &outLen,
                                                reinterpret_cast<const Byte*>(packed.data() + inPos), &inLen,
                                                LZMA_FINISH_ANY, &status);
            inPos += inLen;
            outPos += outLen;
            // The end mark or an error ends decoding; the bytes decoded so far are still counted.
            if (rc != SZ_OK || status == LZMA_STATUS_FINISHED_WITH_MARK) {
                break;
            }
            if (status == LZMA_STATUS_NEEDS_MORE_INPUT) {
                if (inEnd == packed.size()) {
                    break;
                }
                inEnd = std::min(inEnd + LzmaInBuf, packed.size());
            }
        }
        LzmaDec_Free(&decoder, &LzmaAllocator);
        return outPos;
    }

    // Builds `mib` MiB of log text and times each codec's compress pass and then its decompress
    // pass. Each compress pair must produce identical bytes. Because of that check, both
    // decompress sides decode the direct encoder's output.
    void Speed(size_t mib) {
        const std::string text = NBlockCodecs::NTesting::MakeLogText(mib << 20, 11);
        TSink filterOut;
        TSink directOut;
        filterOut.Data.reserve(text.size());
        directOut.Data.reserve(text.size());
        // One spare byte: the decoders must reach the end of the stream with
        // room left, not stop when the buffer is exactly full.
        std::string filterText(text.size() + 1, '\0');
        std::string directText(text.size() + 1, '\0');
        // Only the first `text.size()` bytes are compared, since the spare byte and any leftovers
        // from the previous codec lie beyond them.
        auto same = [&](const std::string& got) { return std::memcmp(got.data(), text.data(), text.size()) == 0; };
        const double size = static_cast<double>(mib);

        Compare(
            "brotli compress", size, [&] { FilterCompress<TBrotliCompress>(text, filterOut, BrotliQuality); },
            [&] { BrotliCompress(text, directOut); });
        Check(filterOut.Data == directOut.Data, "brotli compressed bytes");
        Compare(
            "brotli decompress", size,
            [&] {
                Check(FilterDecompress<TBrotliDecompress>(directOut.Data, filterText, InBuf) == text.size(), "size");
            },
            [&] { Check(BrotliDecompress(directOut.Data, directText) == text.size(), "size"); });
        Check(same(filterText) && same(directText), "brotli decompressed bytes");

        Compare(
            "bzip2 compress", size, [&] { FilterCompress<TBZipCompress>(text, filterOut, BZipLevel, InBuf); },
            [&] { BZipCompress(text, directOut); });
        Check(filterOut.Data == directOut.Data, "bzip2 compressed bytes");
        Compare(
            "bzip2 decompress", size,
            [&] { Check(FilterDecompress<TBZipDecompress>(directOut.Data, filterText, InBuf) == text.size(), "size"); },
            [&] { Check(BZipDecompress(directOut.Data, directText) == text.size(), "size"); });
        Check(same(filterText) && same(directText), "bzip2 decompressed bytes");

        Compare(
            "lzma compress", size, [&] { FilterCompress<TLzmaCompress>(text, filterOut, size_t(LzmaLevel)); },
            [&] { LzmaCompress(text, directOut); });
        Check(filterOut.Data == directOut.Data, "lzma compressed bytes");
        Compare(
            "lzma decompress", size,
            [&] { Check(FilterDecompress<TLzmaDecompress>(directOut.Data, filterText) == text.size(), "size"); },
            [&] { Check(LzmaDecompress(directOut.Data, directText) == text.size(), "size"); });
        Check(same(filterText) && same(directText), "lzma decompressed bytes");
    }

    // Appends to a file.
    class TFileSink: public IOutputStream {
    public:
        // The file is closed only by the destructor, so it must be destroyed before the same path
        // is read back.
        explicit TFileSink(const char* path) : File_(std::fopen(path, "wb")) { Check(File_ != nullptr, "open"); }
        ~TFileSink() override { std::fclose(File_); }

    protected:
        void DoWrite(const void* buf, size_t len) override { Check(std::fwrite(buf, 1, len, File_) == len, "write"); }

    private:
        std::FILE* File_;
    };

    // The second field of statm is the resident size in pages; for example, 25600 pages of 4096
    // bytes gives 100 MiB.
    size_t ResidentMiB() {
        long pages = 0;
        long resident = 0;
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        Check(statm && std::fscanf(statm, "%ld %ld", &pages, &resident) == 2, "statm");
        std::fclose(statm);
        return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE)) >> 20;
    }

    // Chunk i of the large text: 1 MiB of log lines of its own seed.
    std::string Chunk(size_t i) {
        // The seed depends only on `i`, so the decompression pass can rebuild each chunk to
        // compare against instead of keeping the whole text in memory.
        return NBlockCodecs::NTesting::MakeLogText(1 << 20, static_cast<unsigned>(1000 + i));
    }

    template <typename TCompress, typename TDecompress>
    void Large(const char* name, size_t chunks,
               const std::function<std::unique_ptr<TCompress>(IOutputStream*)>& compress,
               const std::function<std::unique_ptr<TDecompress>(IInputStream*)>& decompress) {
        char path[] = "/tmp/veskler-filter-XXXXXX";
        // mkstemp gives a unique file; its descriptor is closed because TFileSink and
        // TUnbufferedFileInput reopen the path.
        const int fd = ::mkstemp(path);
        Check(fd >= 0, "temporary file");
        ::close(fd);
        std::printf("%s: resident MiB while compressing:", name);
        // The timed lambda also builds every chunk and reads the memory figures, so these times
        // include that work.
        const double packTime = Seconds([&] {
            TFileSink sink(path);
            // Declared after `sink`, so `out` is destroyed first and the file is closed when the
            // lambda returns, before decompression opens the path.
            std::unique_ptr<TCompress> out = compress(&sink);
            for (size_t i = 0; i < chunks; ++i) {
                const std::string chunk = Chunk(i);
                out->Write(chunk.data(), chunk.size());
                // Prints the resident memory once per quarter; with 1024 chunks that is after
                // chunks 256, 512, 768 and 1024.
                if ((i + 1) % (chunks / 4) == 0) {
                    std::printf(" %zu", ResidentMiB());
                    std::fflush(stdout);
                }
            }
            out->Finish();
        });
        std::printf("; while decompressing:");
        const double unpackTime = Seconds([&] {
            TUnbufferedFileInput input(path);
            std::unique_ptr<TDecompress> in = decompress(&input);
            std::string got(1 << 20, '\0');
            for (size_t i = 0; i < chunks; ++i) {
                // Load must fill the whole MiB; a short read means the stream ended early.
                Check(in->Load(got.data(), got.size()) == got.size() && got == Chunk(i), "large round trip");
                if ((i + 1) % (chunks / 4) == 0) {
                    std::printf(" %zu", ResidentMiB());
                    std::fflush(stdout);
                }
            }
            char extra;
            // A further 1-byte read must return 0, so the decompressed stream has nothing after
            // the last chunk.
            Check(in->Read(&extra, 1) == 0, "large stream end");
        });
        ::unlink(path);
        std::printf("; %zu MiB in %.0f s + %.0f s\n", chunks, packTime, unpackTime);
    }

    void LargeRuns(size_t gib) {
        // One chunk is 1 MiB, so `gib` GiB makes `gib` × 1024 chunks.
        const size_t chunks = gib << 10;
        // The factories build each filter over the file sink or the file input that Large opens
        // itself.
        Large<TBrotliCompress, TBrotliDecompress>(
            "brotli", chunks, [](IOutputStream* s) { return std::make_unique<TBrotliCompress>(s, BrotliQuality); },
            [](IInputStream* s) { return std::make_unique<TBrotliDecompress>(s, InBuf); });
        Large<TBZipCompress, TBZipDecompress>(
            "bzip2", chunks, [](IOutputStream* s) { return std::make_unique<TBZipCompress>(s, BZipLevel, InBuf); },
            [](IInputStream* s) { return std::make_unique<TBZipDecompress>(s, InBuf); });
        Large<TLzmaCompress, TLzmaDecompress>(
            "lzma", chunks, [](IOutputStream* s) { return std::make_unique<TLzmaCompress>(s, LzmaLevel); },
            [](IInputStream* s) { return std::make_unique<TLzmaDecompress>(s); });
    }
}  // namespace

int main(int argc, char** argv) {
    // `--large` takes an optional size in GiB, default 1; otherwise the first argument is the
    // speed test's size in MiB, default 64.
    if (argc > 1 && std::strcmp(argv[1], "--large") == 0) {
        LargeRuns(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1);
    } else {
        Speed(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64);
    }
    return 0;
}

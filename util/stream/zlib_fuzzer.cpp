// The zlib decompressor on any bytes: it returns bytes or throws its own
// error, never reads or writes out of bounds; and what the compressor makes
// of the same bytes decompresses to them.
//
// The first input byte picks the form: bits 0-1 the stream type, bit 2
// concatenated members off, bit 3 the plain-input form, bits 4-7 the read size.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/stream/mem.h"
#include "util/stream/testing/string_sink.h"
#include "util/stream/zlib.h"

namespace {
    constexpr size_t MaxOutput = 16 << 20;

    // A plain input stream, for the decompressor's own-buffer form.
    class TPlainInput: public IInputStream {
    public:
        TPlainInput(const char* data, size_t len) : Mem_(data, len) {}

    protected:
        size_t DoRead(void* buf, size_t len) override { return Mem_.Read(buf, len); }

    private:
        TMemoryInput Mem_;
    };

    std::string Drain(IInputStream& in, size_t step) {
        std::string out;
        std::string buf(step, 0);
        while (out.size() < MaxOutput) {
            const size_t got = in.Read(buf.data(), step);
            if (!got) {
                break;
            }
            out.append(buf.data(), got);
        }
        return out;
    }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (!size) {
        return 0;
    }
    const unsigned form = data[0];
    const auto type = static_cast<ZLib::StreamType>(form & 3);
    const size_t step = 1 + (form >> 4) * 997;
    const char* body = reinterpret_cast<const char*>(data + 1);
    const size_t len = size - 1;

    try {
        TMemoryInput mem(body, len);
        TPlainInput plain(body, len);
        TZLibDecompress zeroCopy(&mem, type);
        TZLibDecompress buffered(&plain, type, 1 + (form >> 4) * 61);
        TZLibDecompress& in = form & 8 ? buffered : zeroCopy;
        in.SetConcatenatedMembers(!(form & 4));
        Drain(in, step);
    } catch (const TZLibDecompressorError&) {
    }

    TStringSink sink;
    {
        TZLibCompress out(TZLibCompressOptions{&sink, type, form % 10, 16 + step, {}});
        out.Write(body, len);
        out.Finish();
    }
    TMemoryInput packed(sink.Text.data(), sink.Text.size());
    TZLibDecompress back(&packed, type == ZLib::Auto ? ZLib::ZLib : type);
    if (Drain(back, step) != std::string(body, len)) {
        fprintf(stderr, "round trip changed %zu bytes of type %u\n", len, form & 3);
        abort();
    }
    return 0;
}

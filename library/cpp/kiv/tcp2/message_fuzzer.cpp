// Peer bytes into the tcp2 message reader, cut into reads of varying size:
// no crash, refusals only as kexception, every message as its header says,
// and memory that follows the bytes received rather than the lengths claimed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "library/cpp/kiv/little_endian.h"
#include "library/cpp/kiv/tcp2/message.h"
#include "util/generic/exception.h"

using namespace NKivTcp2;

namespace {
    void Check(bool condition) {
        if (!condition) {
            abort();
        }
    }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t step = data[0] % 32 + 1;
    const char* bytes = reinterpret_cast<const char*>(data) + 1;
    size_t left = size - 1;
    TMessageReader reader;
    const auto onMessage = [](TMessageReader& m) {
        const TStringBuf header = m.Header();
        Check(header.size() >= BaseHeaderSize && header.size() <= MaxHeaderSize);
        Check(m.HeaderSize() == header.size());
        if (m.Type() == Request) {
            Check(m.Content().size() == NKiv::ReadLittleEndian(header.data() + 14, 4));
        } else if (m.Type() == Response) {
            Check(m.Content().size() == NKiv::ReadLittleEndian(header.data() + 16, 4));
        } else {
            Check(m.Type() == Cancel && m.Content().empty());
        }
    };
    while (left) {
        const size_t n = left < step ? left : step;
        try {
            reader.Feed(bytes, n, onMessage);
        } catch (const kexception&) {
            reader.Reset();
        }
        Check(reader.Content().capacity() <= size + (size_t(2) << 20));
        bytes += n;
        left -= n;
    }
    return 0;
}

// The "tcp" frame reader on any bytes, as the server and the client read them
// (through a buffer, from a stream that may deliver a few bytes at a time):
// every frame read moves the stream on, memory follows the bytes that arrived
// and not the length fields, and every payload either splits into fields that
// lie inside it or is refused.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "library/cpp/kiv/tcp/frame.h"
#include "util/generic/exception.h"
#include "util/stream/buffered.h"
#include "util/stream/testing/scripted_input.h"

namespace {
    void Require(bool condition, const char* what, size_t size) {
        if (!condition) {
            fprintf(stderr, "%s, in an input of %zu bytes\n", what, size);
            abort();
        }
    }

    // An empty part may point anywhere.
    bool Inside(TStringBuf part, TStringBuf whole) {
        return part.empty() ||
               (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
    }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte: how many bytes the stream hands over per read (0: all).
    const size_t step = data[0] % 64 == 0 ? size : data[0] % 64;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    TScriptedInput slave(bytes, step);
    TBufferedInput input(&slave, 32768);

    TVector<char> payload;
    size_t frames = 0;
    size_t consumed = 0;
    try {
        while (NKivTCP::ReadFramePayload(input, payload)) {
            consumed += 4 + payload.size();
            ++frames;
            Require(consumed <= bytes.size(), "a frame longer than the input", size);
            Require(payload.capacity() <= 2 * payload.size() + (64 << 10), "memory ahead of the payload", size);
            const TStringBuf whole(payload.data(), payload.size());
            try {
                const NKivTCP::TRequestView request = NKivTCP::ParseRequestPayload(whole);
                Require(request.RequestId.size() == NKivTCP::RequestIdSize && Inside(request.Service, whole) &&
                            Inside(request.Data, whole) &&
                            request.Service.size() + request.Data.size() + 20 == whole.size(),
                        "request fields outside the payload", size);
            } catch (const kexception&) {
                Require(whole.size() < 20 || NKivTCP::ReadLE32(whole.data() + 16) > whole.size() - 20,
                        "a sound request refused", size);
            }
            try {
                const NKivTCP::TResponseView response = NKivTCP::ParseResponsePayload(whole);
                Require(Inside(response.Data, whole) && response.Data.size() + 16 == whole.size(),
                        "response fields outside the payload", size);
            } catch (const kexception&) {
                Require(whole.size() < 16, "a sound response refused", size);
            }
        }
        Require(consumed == bytes.size(), "the input ended without being read", size);
    } catch (const kexception&) {
        // Truncated or too large: refused, with memory bounded by what arrived.
        Require(payload.capacity() <= 2 * bytes.size() + (64 << 10), "memory beyond what arrived", size);
    }
    Require(frames <= bytes.size() / 4, "frames without progress", size);
    return 0;
}

/*
 * Encodes and decodes the two frame layouts of the TCP transport. ReadFramePayload reads the
 * 4-byte length field and then the payload, growing its buffer only as bytes arrive. The parse
 * functions split a payload into views that point into it, so the payload must outlive them.
 */
#include "library/cpp/kiv/tcp/frame.h"

#include <algorithm>

#include "library/cpp/kiv/little_endian.h"
#include "util/generic/exception.h"
#include "util/ksaveload.h"

namespace NKivTCP {
    namespace {
        // The most a payload's memory runs ahead of the bytes that arrived.
        constexpr size_t GrowthStep = 64 << 10;
    }  // namespace

    ui64 RequestIdKey(TStringBuf requestId) noexcept {
        // An id shorter than 8 bytes is read only as far as it goes.
        return NKiv::ReadLittleEndian(requestId.data(), std::min<size_t>(8, requestId.size()));
    }

    ui32 RequestPayloadLength(size_t serviceSize, size_t dataSize) {
        // Summed in 64 bits so that no size can wrap below the limit; for example, a 3-byte
        // service with 10 data bytes gives 16+4+3+10 = 33.
        const ui64 length = ui64(RequestIdSize) + 4 + ui64(serviceSize) + ui64(dataSize);
        if (length > MaxPayloadLength) {
            throw kexception() << "request too large";
        }
        return static_cast<ui32>(length);
    }

    bool ReadFramePayload(IInputStream& in, TVector<char>& payload) {
        char field[4];
        const size_t got = in.Load(field, sizeof(field));
        // Zero bytes means the peer closed between frames, which is the one clean end.
        if (got == 0) {
            payload.clear();
            return false;
        }
        if (got != sizeof(field)) {
            // A partial length field means the frame was cut off.
            ThrowLoadEOF(sizeof(field), got, "pod type");
        }
        const size_t length = ReadLE32(field);
        if (length > MaxPayloadLength) {
            throw kexception() << "frame too large";
        }

        // Grow by at most a step beyond what arrived (doubling, so the copies
        // stay linear): a lying length costs no memory the peer did not send.
        payload.clear();
        size_t filled = 0;
        while (filled < length) {
            // The room is at least the step and at least double what is filled, capped at length.
            // For example, L = 200000 reads into rooms of 65536, then 131072, then 200000.
            const size_t room = std::min(length, std::max(GrowthStep, 2 * filled));
            payload.resize(room);
            const size_t read = in.Load(payload.data() + filled, room - filled);
            filled += read;
            // Load reads until its buffer is full or the stream ends, so a short result means the
            // stream ended inside the frame.
            if (filled < room) {
                payload.resize(filled);
                ThrowLoadEOF(length, filled, "frame");
            }
        }
        payload.resize(length);
        return true;
    }

    TRequestView ParseRequestPayload(TStringBuf payload) {
        if (payload.size() < RequestIdSize + 4) {
            throw kexception() << "invalid request (service len)";
        }
        const ui64 service = ReadLE32(payload.data() + RequestIdSize);
        // In 64 bits, so that no service length wraps the sum.
        if (RequestIdSize + 4 + service > payload.size()) {
            throw kexception() << "invalid request (service len)";
        }
        const size_t serviceStart = RequestIdSize + 4;
        // Data is whatever follows the service; for example, a 33-byte payload with S = 3 leaves
        // 33-16-4-3 = 10 data bytes.
        return TRequestView{payload.Head(RequestIdSize), TStringBuf(payload.data() + serviceStart, service),
                            payload.Tail(serviceStart + service)};
    }

    TResponseView ParseResponsePayload(TStringBuf payload) {
        if (payload.size() < RequestIdSize) {
            throw kexception() << "invalid response (length)";
        }
        // The data may be empty, since a payload of exactly 16 bytes is a valid response.
        return TResponseView{payload.Head(RequestIdSize), payload.Tail(RequestIdSize)};
    }
}  // namespace NKivTCP

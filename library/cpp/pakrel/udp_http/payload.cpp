/*
 * Builds and parses the payloads the UDP HTTP requester exchanges: requests, responses, pings,
 * ping responses and cancels. Each one starts with a type byte. A request then carries an i32 url
 * length and the url, followed by either an i32 data length and the data, or, when sent to a peer
 * on this host, a shared memory segment. A response carries the request GUID and then its body or
 * a segment. Every builder also returns a checksum over the packet's chain. Readers rely on
 * TBlockChainReader's Failed flag to detect overruns, and MakeRequestResult turns a response
 * packet into a result, marking unreadable ones as Failed.
 */
#include "library/cpp/pakrel/udp_http/payload.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "library/cpp/pakrel/v6/checksum.h"
#include "library/cpp/pakrel/v6/local_address.h"
#include "util/system/shmat.h"

namespace NKivPakrel {
    using NPakrel::TBlockChainReader;
    using NPakrel::TDataPacket;

    namespace {
        // Holds request data for as long as the packet refers to it.
        class TStringStorage: public TThrRefBase {
        public:
            explicit TStringStorage(const TString& text) : Text(text) {}
            TString Text;
        };

        // Writes the low 32 bits, least significant byte first: 0x01020304 goes out as bytes 04 03
        // 02 01, and any bits above 32 are cut off by the cast.
        void AppendI32(TDataPacket& packet, ui64 value) {
            const ui32 v = static_cast<ui32>(value);
            const ui8 bytes[4] = {static_cast<ui8>(v), static_cast<ui8>(v >> 8), static_cast<ui8>(v >> 16),
                                  static_cast<ui8>(v >> 24)};
            packet.AppendCopy(bytes, 4);
        }

        // The four words go out in order, each least significant byte first, 16 bytes in all; this
        // is the layout ReadGuid reverses.
        void AppendGuid(TDataPacket& packet, const TGUID& id) {
            ui8 bytes[16];
            for (int w = 0; w < 4; ++w) {
                for (int b = 0; b < 4; ++b) {
                    bytes[4 * w + b] = static_cast<ui8>(id.Words[w] >> (8 * b));
                }
            }
            packet.AppendCopy(bytes, 16);
        }

        void AppendType(TDataPacket& packet, ui8 type) {
            packet.AppendCopy(&type, 1);
        }

        // Reverses AppendI32; whether the four bytes were really there is left for the caller to
        // check through reader.Failed.
        i32 ReadI32(TBlockChainReader& reader) noexcept {
            ui8 b[4];
            reader.Read(b, 4);
            return static_cast<i32>(static_cast<ui32>(b[0]) | static_cast<ui32>(b[1]) << 8 |
                                    static_cast<ui32>(b[2]) << 16 | static_cast<ui32>(b[3]) << 24);
        }

        // Clamped at zero, so a position past the end gives 0 instead of wrapping around.
        ui64 BytesLeft(const TBlockChainReader& reader) noexcept {
            const ui64 size = reader.Chain.GetSize();
            return size > reader.Pos ? size - reader.Pos : 0;
        }

        // A segment holding `size` bytes from `data`, or null when none can be made.
        TIntrusivePtr<TSharedMemory> SegmentWith(const void* data, size_t size) {
            // Create takes an int, so data larger than that gets no segment; both builders then
            // send it inline.
            if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
                return nullptr;
            }
            auto segment = MakeIntrusive<TSharedMemory>();
            if (!segment->Create(static_cast<int>(size))) {
                return nullptr;
            }
            memcpy(segment->GetPtr(), data, size);
            return segment;
        }

        // A process-wide switch; relaxed ordering suffices because it guards no other memory.
        std::atomic<bool> SegmentsAllowed{true};

        // A segment is used only for data over MaxInlineLocalData, while segments are allowed, and
        // only to a peer that is a local address.
        bool UsesSegment(const NPakrel::TUdpAddress& peer, size_t size) {
            return size > MaxInlineLocalData && SegmentsAllowed.load(std::memory_order_relaxed) &&
                   NPakrel::IsLocalAddress(peer);
        }

        // Type byte, 16-byte GUID, then an optional tail: 17 bytes for a ping or cancel, 18 for a
        // ping response.
        TPayload Small(ui8 type, const TGUID& reqId, const ui8* tail, size_t tailSize) {
            TPayload p{MakeHolder<TDataPacket>(), 0};
            AppendType(*p.Packet, type);
            AppendGuid(*p.Packet, reqId);
            if (tailSize) {
                p.Packet->AppendCopy(tail, tailSize);
            }
            p.Checksum = NPakrel::DatagramChecksum(p.Packet->GetChain());
            return p;
        }

        // The data of a segment payload; false when the transfer brought none.
        bool SegmentData(const TDataPacket& packet, const char** data, size_t* size) noexcept {
            const TSharedMemory* segment = packet.GetSharedMemory();
            // A missing segment, a missing mapping or a negative size all count as no data.
            if (!segment || !segment->GetPtr() || segment->GetSize() < 0) {
                return false;
            }
            *data = static_cast<const char*>(segment->GetPtr());
            *size = static_cast<size_t>(segment->GetSize());
            return true;
        }

        [[noreturn]] void ThrowTooLarge(ui64 size) {
            throw TPayloadTooLarge() << "data size is too large; data.size()=" << size
                                     << ", MAX_PACKET_SIZE=" << MaxPayloadData;
        }
    }  // namespace

    void NPrivate::SetSegmentsAllowed(bool allowed) noexcept {
        SegmentsAllowed.store(allowed, std::memory_order_relaxed);
    }

    // A request must be strictly below MaxPayloadData, while a response may be exactly that size.
    void CheckRequestSize(ui64 size) {
        if (size >= MaxPayloadData) {
            ThrowTooLarge(size);
        }
    }

    void CheckResponseSize(ui64 size) {
        if (size > MaxPayloadData) {
            ThrowTooLarge(size);
        }
    }

    // Zero for empty data. Otherwise the folded word sum, which BuildResponse adds to the checksum
    // so the body is not summed a second time.
    ui32 DataSum(const void* data, size_t size) noexcept {
        return size ? NPakrel::FoldSum(NPakrel::WordSum(data, size)) : 0;
    }

    TPayload BuildRequest(const NPakrel::TUdpAddress& peer, const TString& url, const TString& data) {
        CheckRequestSize(data.size());
        TPayload p{MakeHolder<TDataPacket>(), 0};
        TIntrusivePtr<TSharedMemory> segment;
        // If the segment cannot be made, segment stays null and the request goes inline as
        // PKT_REQUEST.
        if (UsesSegment(peer, data.size())) {
            segment = SegmentWith(data.data(), data.size());
        }
        // The type is chosen only after the segment attempt, so it always matches how the data is
        // actually carried.
        AppendType(*p.Packet, segment ? PKT_LOCAL_REQUEST : PKT_REQUEST);
        AppendI32(*p.Packet, url.size());
        p.Packet->AppendCopy(url.data(), url.size());
        // Segment form writes no data length; ReadRequest takes the size from the segment itself.
        if (segment) {
            p.Packet->SetSharedMemory(std::move(segment));
        } else {
            AppendI32(*p.Packet, data.size());
            auto storage = MakeIntrusive<TStringStorage>(data);
            // Characters of its own, so no other owner of the caller's text can change them.
            const char* bytes = storage->Text.Detach();
            p.Packet->AppendReference(bytes, storage->Text.size());
            // The packet keeps the storage alive, so the referenced bytes outlive this call.
            p.Packet->KeepAlive(storage);
        }
        p.Checksum = NPakrel::DatagramChecksum(p.Packet->GetChain());
        return p;
    }

    TPayload BuildResponse(const NPakrel::TUdpAddress& peer, const TGUID& reqId, TVector<char>&& data, ui32 dataSum) {
        CheckResponseSize(data.size());
        TPayload p{MakeHolder<TDataPacket>(), 0};
        // A failed segment falls through to the inline PKT_RESPONSE form below.
        if (UsesSegment(peer, data.size())) {
            if (TIntrusivePtr<TSharedMemory> segment = SegmentWith(data.data(), data.size())) {
                AppendType(*p.Packet, PKT_LOCAL_RESPONSE);
                AppendGuid(*p.Packet, reqId);
                p.Packet->SetSharedMemory(std::move(segment));
                p.Checksum = NPakrel::DatagramChecksum(p.Packet->GetChain());
                return p;
            }
        }
        AppendType(*p.Packet, PKT_RESPONSE);
        AppendGuid(*p.Packet, reqId);
        AppendI32(*p.Packet, data.size());
        // The header blocks are summed here, and the body is covered by the caller's dataSum,
        // which has to equal DataSum of these same bytes for the checksum to match.
        NPakrel::TDatagramChecksum sum;
        for (const auto& block : p.Packet->GetChain().Blocks()) {
            sum.Add(block.Data, block.Size);
        }
        // Done before AppendVector moves the vector out, while data.size() still gives the body's
        // length.
        sum.AddFolded(dataSum, data.size());
        p.Packet->AppendVector(std::move(data));
        p.Checksum = sum.Value();
        return p;
    }

    TPayload BuildPing(const TGUID& reqId) {
        return Small(PKT_PING, reqId, nullptr, 0);
    }

    TPayload BuildPingResponse(const TGUID& reqId, bool known) {
        const ui8 flag = known ? 1 : 0;
        return Small(PKT_PING_RESPONSE, reqId, &flag, 1);
    }

    TPayload BuildCancel(const TGUID& reqId) {
        return Small(PKT_CANCEL, reqId, nullptr, 0);
    }

    ui8 ReadPayloadType(TBlockChainReader& reader) noexcept {
        ui8 type = 0;
        reader.Read(&type, 1);
        return type;
    }

    TGUID ReadGuid(TBlockChainReader& reader) noexcept {
        ui8 b[16];
        reader.Read(b, 16);
        TGUID id;
        for (int w = 0; w < 4; ++w) {
            id.Words[w] = static_cast<ui32>(b[4 * w]) | static_cast<ui32>(b[4 * w + 1]) << 8 |
                          static_cast<ui32>(b[4 * w + 2]) << 16 | static_cast<ui32>(b[4 * w + 3]) << 24;
        }
        return id;
    }

    namespace {
        // An i32 length and that many bytes, never more than the payload still
        // holds: a forged length must not allocate. False when the length is
        // negative or beyond the payload (the read past the end is reported).
        bool ReadData(TBlockChainReader& reader, TVector<char>* data) {
            // Example: a length of 100 with 40 bytes left reads those 40, then makes a one-byte
            // read past the end so the reader reports the failure, and returns false without ever
            // sizing the vector to 100.
            const i32 length = ReadI32(reader);
            if (length < 0) {
                return false;
            }
            const ui64 take = std::min<ui64>(static_cast<ui64>(length), BytesLeft(reader));
            data->resize(take);
            if (take) {
                reader.Read(data->data(), take);
            }
            if (take < static_cast<ui64>(length)) {
                char zero;
                reader.Read(&zero, 1);
                return false;
            }
            return true;
        }
    }  // namespace

    void ReadRequest(ui8 type, TBlockChainReader& reader, const TDataPacket& packet, TString* url,
                     TVector<char>* data) {
        // The url is always read from the chain; only the data source depends on the type.
        NPakrel::ReadBlockChain(reader, *url);
        bool ok = !reader.Failed;
        if (ok && type == PKT_LOCAL_REQUEST) {
            const char* bytes = nullptr;
            size_t size = 0;
            ok = SegmentData(packet, &bytes, &size);
            if (ok) {
                data->assign(bytes, bytes + size);
            }
        } else if (ok) {
            ok = ReadData(reader, data) && !reader.Failed;
        }
        // On any failure both outputs are emptied, and shrink_to_fit releases whatever a partial
        // read allocated.
        if (!ok) {
            url->clear();
            data->clear();
            data->shrink_to_fit();
        }
    }

    THolder<TUdpRequestResult> MakeRequestResult(const TDataPacket* response, const TGUID& reqId,
                                                 const NPakrel::TUdpAddress& peer, int ok, const char* error) {
        auto result = MakeHolder<TUdpRequestResult>();
        result->ReqId = reqId;
        result->PeerAddress = peer;
        result->Ok = ok;
        // Failed and Cancelled results carry an error text, with a default when none is given, and
        // never read the packet.
        if (ok == TUdpRequestResult::Failed) {
            result->Error = error ? error : "request failed";
            return result;
        }
        if (ok == TUdpRequestResult::Cancelled) {
            result->Error = error ? error : "request cancelled";
            return result;
        }
        // An answer with no packet yields a result with empty data.
        if (!response) {
            return result;
        }
        TBlockChainReader reader(response->GetChain());
        const ui8 type = ReadPayloadType(reader);
        // The GUID in the packet is skipped; the result uses the reqId argument instead.
        ReadGuid(reader);
        bool good = !reader.Failed;
        if (good && type == PKT_LOCAL_RESPONSE) {
            const char* bytes = nullptr;
            size_t size = 0;
            good = SegmentData(*response, &bytes, &size);
            if (good) {
                result->Data = TString(bytes, size);
            }
        } else if (good && type == PKT_RESPONSE) {
            NPakrel::ReadBlockChain(reader, result->Data);
            good = !reader.Failed;
        }
        if (!good) {
            // Zero-filled bytes must never pass for an answer.
            result->Ok = TUdpRequestResult::Failed;
            result->Data.clear();
            result->Error = "malformed response";
        }
        return result;
    }
}  // namespace NKivPakrel

/*
 * Encodes and decodes tcp2 messages. TMessageReader is a three-step state machine: base header,
 * then the rest of the header, then the content. Each step passes its leftover bytes to the next,
 * so one Feed may finish many messages; the reader calls back after each one and resets.
 * TOutputBatch writes headers into its fixed area with a bump pointer and lists them, with their
 * payloads, as write parts in wire order, holding the payload owners until Clear. Both follow the
 * base header layout that WriteBase writes and that Id, HeaderSize and Type read.
 */
#include "library/cpp/kiv/tcp2/message.h"

#include <algorithm>

#include "library/cpp/kiv/little_endian.h"
#include "util/generic/exception.h"

namespace NKivTcp2 {
    namespace {
        // Writes the 14-byte base header at p and returns the byte after it, where the
        // type-specific fields go.
        char* WriteBase(char* p, ui64 id, ui32 headerSize, EMessageType type) noexcept {
            p = NKiv::WriteLittleEndian(p, id, 8);
            p = NKiv::WriteLittleEndian(p, headerSize, 4);
            *p++ = char(Version);
            *p++ = char(type);
            return p;
        }
    }  // namespace

    // Back to waiting for a 14-byte base header. A content buffer still shared with another holder
    // is replaced rather than cleared, so that holder keeps its bytes; an unshared one is cleared
    // in place.
    void TMessageReader::Reset() noexcept {
        Step_ = EStep::ReadHeader;
        Needed_ = BaseHeaderSize;
        Header_.clear();
        if (Content_.RefCount() > 1) {
            Content_ = TString();
        } else {
            Content_.clear();
        }
    }

    // Id and HeaderSize read the base header, so they need its 14 bytes; they hold from the first
    // complete base header until the next Reset.
    ui64 TMessageReader::Id() const noexcept {
        return NKiv::ReadLittleEndian(Header_.data(), 8);
    }

    ui32 TMessageReader::HeaderSize() const noexcept {
        return ui32(NKiv::ReadLittleEndian(Header_.data() + 8, 4));
    }

    // Offset 14 is the u16 code that follows the base header in a response; in a request the same
    // bytes are the low half of the content length.
    ui16 TMessageReader::Code() const noexcept {
        return ui16(NKiv::ReadLittleEndian(Header_.data() + 14, 2));
    }

    // Each step returns how many bytes it used and may call the next step on the rest, so a
    // message is reported as soon as its last byte arrives. A message with no content, such as a
    // cancel, reaches CopyContent with Needed_ already zero, and the check below reports it in the
    // same pass.
    void TMessageReader::Feed(const char* data, size_t len, const TOnMessage& onMessage) {
        while (len) {
            size_t used = 0;
            switch (Step_) {
                case EStep::ReadHeader:
                    used = ReadHeader(data, len);
                    break;
                case EStep::ParseMessageHeader:
                    used = ParseMessageHeader(data, len);
                    break;
                case EStep::CopyContent:
                    used = CopyContent(data, len);
                    break;
            }
            data += used;
            len -= used;
            if (Step_ == EStep::CopyContent && Needed_ == 0) {
                onMessage(*this);
                Reset();
            }
        }
    }

    // Fills the 14-byte base header across calls: with 13 bytes already held and a read of 5, take
    // is 1 and the other 4 go on to the message header.
    size_t TMessageReader::ReadHeader(const char* data, size_t len) {
        const size_t take = std::min<size_t>(BaseHeaderSize - Header_.size(), len);
        Header_.append(data, take);
        if (Header_.size() < BaseHeaderSize) {
            return take;
        }
        const ui32 size = HeaderSize();
        if (size > MaxHeaderSize) {
            throw kexception() << "to large kiv/tcp2 header size: " << size;
        }
        // A size below the base header would never complete.
        if (size < BaseHeaderSize) {
            throw kexception() << "too small kiv/tcp2 header size: " << size;
        }
        // The version is checked only after both size checks, so a header with a bad size and a
        // bad version reports the size.
        if (ui8(Header_[12]) != Version) {
            throw kexception() << "unsupported protocol version: " << ui32(ui8(Header_[12]));
        }
        // Room for the bytes in hand, not for the size the peer names: the
        // rest grows as it arrives, as the content does.
        Header_.reserve(std::min<size_t>(size, Header_.size() + (len - take)));
        // The header bytes still owed: a request of header size 21 owes 7, its 4-byte content
        // length and a 3-byte service.
        Needed_ = size - BaseHeaderSize;
        Step_ = EStep::ParseMessageHeader;
        return take + ParseMessageHeader(data + take, len - take);
    }

    size_t TMessageReader::ParseMessageHeader(const char* data, size_t len) {
        const size_t take = size_t(std::min<ui64>(Needed_, len));
        Header_.append(data, take);
        Needed_ -= take;
        if (Needed_) {
            return take;
        }
        // Header bytes beyond the type's fixed fields, such as a request's service or extra bytes
        // on a cancel, stay in Header_ and never count as content.
        ui64 contentLength = 0;
        switch (Type()) {
            case Cancel:
                break;
            case Response:
                if (Header_.size() < ResponseHeaderSize) {
                    throw kexception() << "invalid response header size";
                }
                // Responses carry the content length after the 2-byte code, at offset 16; requests
                // carry it at 14, right after the base header. A cancel has none, so it completes
                // with empty content.
                contentLength = NKiv::ReadLittleEndian(Header_.data() + 16, 4);
                break;
            case Request:
                if (Header_.size() < RequestHeaderSize) {
                    throw kexception() << "invalid request header size";
                }
                contentLength = NKiv::ReadLittleEndian(Header_.data() + 14, 4);
                break;
            default:
                throw kexception() << "unsupported request type: " << ui32(Type());
        }
        if (Content_.RefCount() > 1) {
            Content_ = TString();
        }
        // Reserves only what is in hand, as for the header: a claimed length of 0xFFFFFFFF with
        // 1000 bytes left in this read reserves 1000.
        Content_.reserve(size_t(std::min<ui64>(contentLength, len - take)));
        Needed_ = contentLength;
        Step_ = EStep::CopyContent;
        return take + CopyContent(data + take, len - take);
    }

    // Completion is left to Feed, which sees Needed_ reach zero.
    size_t TMessageReader::CopyContent(const char* data, size_t len) {
        const size_t take = size_t(std::min<ui64>(Needed_, len));
        Content_.append(data, take);
        Needed_ -= take;
        return take;
    }

    // No bound is checked here. While Used_ is under FlushHeaderBytes (1980), the largest header
    // still fits: 50 bytes (18 plus a 32-byte inline service) end by byte 2029, inside the
    // 2032-byte area.
    char* TOutputBatch::Reserve(size_t len) noexcept {
        char* p = Area_ + Used_;
        Used_ += len;
        return p;
    }

    // Queued_ counts header and payload bytes alike, and Full compares it with 64000.
    void TOutputBatch::AddPart(const void* buf, size_t len) {
        Parts_.push_back(TIoVectorPart{buf, len});
        Queued_ += len;
    }

    void TOutputBatch::AddRequest(ui64 id, TStringBuf service, TStringBuf content, TIntrusivePtr<TThrRefBase> owner) {
        // The header size always includes the service, inline or not. A 33-byte service gives 51,
        // sent as an 18-byte part from Area_ followed by the caller's 33 bytes; a 32-byte service
        // is copied after the length field, making one 50-byte part.
        const ui64 headerSize = RequestHeaderSize + service.size();
        const bool inlined = service.size() <= InlineServiceMax;
        char* header = Reserve(RequestHeaderSize + (inlined ? service.size() : 0));
        char* p = WriteBase(header, id, ui32(headerSize), Request);
        p = NKiv::WriteLittleEndian(p, content.size(), 4);
        if (inlined) {
            std::copy(service.begin(), service.end(), p);
            AddPart(header, headerSize);
        } else {
            AddPart(header, RequestHeaderSize);
            AddPart(service.data(), service.size());
        }
        // An empty content still adds a part of length 0.
        AddPart(content.data(), content.size());
        KeepAlive_.push_back(std::move(owner));
    }

    void TOutputBatch::AddResponse(ui64 id, TString data) {
        char* header = Reserve(ResponseHeaderSize);
        char* p = WriteBase(header, id, ResponseHeaderSize, Response);
        p = NKiv::WriteLittleEndian(p, 0, 2);
        NKiv::WriteLittleEndian(p, data.size(), 4);
        AddPart(header, ResponseHeaderSize);
        // Data_ is a deque, so pushing a new string leaves earlier elements in place, and the
        // parts already pointing at them stay valid.
        Data_.push_back(std::move(data));
        AddPart(Data_.back().data(), Data_.back().size());
    }

    void TOutputBatch::AddError(ui64 id, ui16 code) {
        char* header = Reserve(ResponseHeaderSize);
        char* p = WriteBase(header, id, ResponseHeaderSize, Response);
        // An error is a response with the caller's code and a zero content length, so no payload
        // part follows.
        p = NKiv::WriteLittleEndian(p, code, 2);
        NKiv::WriteLittleEndian(p, 0, 4);
        AddPart(header, ResponseHeaderSize);
    }

    void TOutputBatch::AddCancel(ui64 id) {
        char* header = Reserve(BaseHeaderSize);
        WriteBase(header, id, BaseHeaderSize, Cancel);
        AddPart(header, BaseHeaderSize);
    }

    // Rebuilt on every call, so calling again restarts the cursor at the first part.
    TIoVector* TOutputBatch::Vector() noexcept {
        Cursor_ = TIoVector{Parts_.data(), Parts_.size()};
        return &Cursor_;
    }

    // Headers, parts, payloads and owners are dropped together, because the parts point into
    // Area_, into Data_ and at bytes the owners keep alive.
    void TOutputBatch::Clear() noexcept {
        Used_ = 0;
        Parts_.clear();
        Queued_ = 0;
        KeepAlive_.clear();
        Data_.clear();
    }
}  // namespace NKivTcp2

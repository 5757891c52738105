#pragma once

// The "tcp2" wire format: every message starts with a 14-byte base header
// {request id u64, header size u32, version u8 = 1, type u8}, little-endian,
// which requests, responses and cancels extend. TMessageReader cuts a byte
// stream into messages; TOutputBatch collects outgoing headers and payloads
// into one writev.
//
//   NKivTcp2::TMessageReader reader;
//   reader.Feed(data, len, [](NKivTcp2::TMessageReader& m) { ... m.Id(), m.Type(), m.Content() ... });

#include <deque>
#include <functional>

#include "library/cpp/coroutine/engine/network.h"
#include "util/generic/refcount.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/generic/vector.h"
#include "util/system/types.h"

namespace NKivTcp2 {
    inline constexpr size_t BaseHeaderSize = 14;
    inline constexpr size_t RequestHeaderSize = 18;
    inline constexpr size_t ResponseHeaderSize = 20;
    inline constexpr ui32 MaxHeaderSize = 32000;
    inline constexpr ui8 Version = 1;

    enum EMessageType : ui8 {
        Request = 1,
        Response = 2,
        Cancel = 3,
    };

    // Response codes: 0 data follows, 1 the server had no reply, others the server's own.
    inline constexpr ui16 EmptyReplyCode = 1;

    // Reads messages from a stream, one connection's worth of state.
    class TMessageReader {
    public:
        using TOnMessage = std::function<void(TMessageReader&)>;

        TMessageReader() { Reset(); }

        // Consumes `len` bytes, calling `onMessage` for every message they
        // complete and resetting afterwards. A malformed header throws
        // kexception; the stream is out of step then and the reader must be
        // Reset before it is fed again. Content is stored as it arrives, so a
        // lying content length costs no memory beyond the bytes received.
        void Feed(const char* data, size_t len, const TOnMessage& onMessage);
        void Reset() noexcept;

        ui64 Id() const noexcept;
        ui32 HeaderSize() const noexcept;
        ui8 Type() const noexcept { return ui8(Header_[13]); }
        // The whole header as received (requests: the service from offset 18).
        TStringBuf Header() const noexcept { return Header_; }
        // Hands the header bytes over, leaving the reader's empty.
        TString TakeHeader() noexcept { return std::move(Header_); }
        // The response code (responses only).
        ui16 Code() const noexcept;
        TString& Content() noexcept { return Content_; }

    private:
        enum class EStep { ReadHeader, ParseMessageHeader, CopyContent };

        size_t ReadHeader(const char* data, size_t len);
        size_t ParseMessageHeader(const char* data, size_t len);
        size_t CopyContent(const char* data, size_t len);

        EStep Step_ = EStep::ReadHeader;
        ui64 Needed_ = BaseHeaderSize;
        TString Header_;
        TString Content_;
    };

    // Headers written back to back into a fixed area, plus the write parts
    // over them and over payloads kept alive until written.
    class TOutputBatch {
    public:
        static constexpr size_t HeaderAreaSize = 2032;
        static constexpr size_t FlushHeaderBytes = 1980;
        static constexpr ui64 FlushQueuedBytes = 64000;
        static constexpr size_t InlineServiceMax = 32;

        TOutputBatch() = default;
        TOutputBatch(const TOutputBatch&) = delete;
        TOutputBatch& operator=(const TOutputBatch&) = delete;

        // A request: the service inline when shorter than 33 bytes, else a part
        // of its own; the content is always a part. `owner` keeps the service
        // and content alive until Clear.
        void AddRequest(ui64 id, TStringBuf service, TStringBuf content, TIntrusivePtr<TThrRefBase> owner);
        void AddResponse(ui64 id, TString data);
        void AddError(ui64 id, ui16 code);
        void AddCancel(ui64 id);

        // A batch worth writing now: 64000 bytes or 1980 header bytes.
        bool Full() const noexcept { return Queued_ >= FlushQueuedBytes || Used_ >= FlushHeaderBytes; }
        bool Empty() const noexcept { return Parts_.empty(); }
        ui64 Queued() const noexcept { return Queued_; }
        // The cursor over the parts, which a writer advances in place.
        TIoVector* Vector() noexcept;
        // Forgets everything (after the batch was written).
        void Clear() noexcept;

    private:
        char* Reserve(size_t len) noexcept;
        void AddPart(const void* buf, size_t len);

        char Area_[HeaderAreaSize];
        size_t Used_ = 0;
        TVector<TIoVectorPart> Parts_;
        TIoVector Cursor_;
        ui64 Queued_ = 0;
        TVector<TIntrusivePtr<TThrRefBase>> KeepAlive_;
        std::deque<TString> Data_;
    };
}  // namespace NKivTcp2

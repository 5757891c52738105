/*
 * Reads one HTTP/1.x message through a stack of streams. TImpl's constructor reads the first line
 * and the header block within one header budget. It applies each field to framing, connection and
 * coding state, then pushes streams into Streams_: chunked decoding or a length limit, a body
 * bound, and when needed a content decoder with its own bound. Each pushed stream reads from the
 * one below it, and Top_ is the last pushed. THttpInput reads through Top_; at the body's end it
 * checks for chunked leftovers and publishes trailers. THttpConnectionInput is a buffer that
 * outlives single messages.
 */
#include "library/cpp/http/io/stream.h"

#include "library/cpp/http/io/chunk.h"
#include "library/cpp/http/io/compression.h"
#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/io/framing.h"
#include "library/cpp/http/io/limits.h"
#include "library/cpp/http/io/text.h"
#include "util/generic/vector.h"
#include "util/stream/length.h"
#include "util/stream/multi.h"
#include "util/stream/mem.h"
#include "util/string/ascii.h"
#include "util/string/cast.h"

namespace {
    constexpr TStringBuf StreamFile = "library/cpp/http/io/stream";

    // Returns a lower-cased copy and leaves the field value as read.
    TString Lowered(TStringBuf text) {
        TString lower(text);
        lower.ToLowerInPlace();
        return lower;
    }
}  // namespace

namespace {
    // The buffer of a reader whose slave cannot give bytes back; its unread
    // rest can be handed on.
    class TReadAhead: public THttpConnectionInput {
    public:
        using THttpConnectionInput::THttpConnectionInput;

        // The bytes read from the slave and not yet consumed; they leave this stream.
        TStringBuf TakeRest() noexcept {
            // Hands out the buffered bytes and empties the buffer, so this stream can no longer
            // yield them and only the caller reads them.
            const TStringBuf rest(Buf_, Len_);
            Len_ = 0;
            return rest;
        }
    };
}  // namespace

// A bufLen of 0 is raised to 1, so each refill can read at least one byte.
THttpConnectionInput::THttpConnectionInput(IInputStream* slave, size_t bufLen)
    : Slave_(slave), Storage_(new char[bufLen ? bufLen : 1]), BufLen_(bufLen ? bufLen : 1) {}

THttpConnectionInput::~THttpConnectionInput() = default;

size_t THttpConnectionInput::DoRead(void* buf, size_t len) {
    // With nothing buffered, a read larger than half the buffer goes straight to the slave. With
    // the default 8192, a 5000-byte read skips the copy, while a 4000-byte read fills the buffer
    // first. Buffered bytes are always drained before the slave is read, which keeps the byte
    // order.
    if (Len_ == 0 && len > BufLen_ / 2) {
        return Slave_->Read(buf, len);
    }
    return IWalkInput::DoRead(buf, len);
}

size_t THttpConnectionInput::DoWalkNext(const void** ptr) {
    *ptr = Storage_.get();
    // Each refill reads up to BufLen_ bytes into the same storage; a 0 from the slave ends the
    // walk.
    return Slave_->Read(Storage_.get(), BufLen_);
}

class THttpInput::TImpl {
public:
    TImpl(IInputStream* slave, EHttpMessage type, bool answersHead)
        : Slave_(slave), Source_(dynamic_cast<IZeroCopyInputFastReadTo*>(slave)) {
        // A slave that can give bytes back is read directly, so nothing past the message is
        // consumed. Any other slave gets a TReadAhead, whose leftover bytes are replayed before
        // the body.
        if (!Source_) {
            ReadAhead_ = MakeHolder<TReadAhead>(slave);
            Source_ = ReadAhead_.get();
        }
        Top_ = Source_;
        // One budget is passed to the first-line reads and then to Load, so the first line and the
        // header block share MaxHeaderBytes.
        ui64 budget = NHttpLimits::MaxHeaderBytes;
        ui32 emptyLines = 0;
        // SkipBeforeFirstLine decides, given how many empty lines were already skipped, whether
        // the line just read is skipped. A stream that ends first throws THttpReadException.
        do {
            if (ReadHttpLine(Source_, FirstLine_, budget) == 0) {
                throw TThrowLocation{StreamFile, 156} + THttpReadException() << "Failed to get first line";
            }
        } while (SkipBeforeFirstLine(FirstLine_, type, emptyLines));
        const THttpFirstLine first = ParseFirstLine(FirstLine_, type);
        // Load returns false when the stream ends before the empty line, so a cut head is refused
        // even though its fields parsed.
        if (!Headers_.Load(Source_, budget)) {
            // A head cut off by the end of the stream is no message.
            throw TThrowLocation{StreamFile, 160} + THttpReadException() << "incompleted http message";
        }
        THttpFraming framing;
        THttpConnectionOptions connection;
        TStringBuf contentEncoding;
        // Fields are applied in order. A later Content-Encoding replaces an earlier one, and
        // framing sees every Content-Length and Transfer-Encoding field.
        for (const THttpHeaderField& field : Headers_) {
            ApplyHeader(field, first.Version, framing, connection, contentEncoding);
        }
        IsKeepAlive_ = connection.KeepAlive(first.Version);
        HasContentLength_ = framing.HasContentLength();
        ContentLength_ = framing.ContentLength();
        // The body kind depends on the message type, the status code and whether this answers
        // HEAD, not on the headers alone.
        Body_ = framing.Body(type, first.StatusCode, answersHead);
        if (Body_ == EHttpBody::Chunked) {
            // The chunked decoder reads from Source_ and fills ChunkTrailers_; these become
            // Trailers_ only at the body's end.
            Chunked_ = Push(MakeHolder<TChunkedInput>(Source_, &ChunkTrailers_));
        } else {
            if (ReadAhead_) {
                // What the buffer holds first, then the slave itself without a copy.
                const TStringBuf rest = ReadAhead_->TakeRest();
                Rest_.Reset(rest.data(), rest.size());
                Push(MakeHolder<TMultiInput>(&Rest_, Slave_));
            }
            // None becomes a length limit of 0, so the body ends at once. ToEnd gets no limit and
            // ends with the slave.
            if (Body_ != EHttpBody::ToEnd) {
                BodyLength_ = Body_ == EHttpBody::Length ? ContentLength_ : 0;
                Push(MakeHolder<TLengthLimitedInput>(Top_, BodyLength_));
            }
        }
        // Bounded however it is framed, so that a caller's lower bound holds for every framing.
        Bounded_ = Push(MakeHolder<THttpBoundedInput>(Top_, NHttpLimits::MaxBodyBytes, "http body"));
        // Where no body follows, nothing is decoded.
        const bool noBody = Body_ == EHttpBody::None || (Body_ == EHttpBody::Length && ContentLength_ == 0);
        // The decoder and a second bound sit above the body bound, so the coded size and the
        // decoded size are each capped.
        if (!IsIdentityCoding(contentEncoding) && !noBody) {
            Decoder_ = Push(MakeHolder<TContentDecoder>(contentEncoding, Top_));
            Decoded_ = Push(MakeHolder<THttpBoundedInput>(Top_, NHttpLimits::MaxDecodedBodyBytes, "decoded http body"));
            ContentEncoded_ = true;
        }
    }

    // Popping from the back destroys each stream before the one it reads from.
    ~TImpl() {
        while (!Streams_.empty()) {
            Streams_.pop_back();
        }
    }

    template <typename TRead>
    size_t Read(TRead&& read) {
        // LimitBody sets this flag when the framed length already exceeds the caller's bound, so
        // the first read refuses before any body byte.
        if (LengthOverLimit_) {
            Bounded_->Refuse();
        }
        if (const size_t done = read(Top_)) {
            return done;
        }
        // A zero read ends the body. For chunked framing, the decoder must not have taken input
        // past its member, and the chunked stream must have no byte left; otherwise the message is
        // refused.
        if (Chunked_) {
            char extra;
            // A gzip or deflate member ends before its input may: what the
            // decoder took past it is body that goes on after the member.
            if ((Decoder_ && Decoder_->ReadPastMember()) || Chunked_->Read(&extra, 1)) {
                throw TThrowLocation{StreamFile, 223} + THttpParseException() << "some data remaining in TChunkedInput";
            }
        }
        // Trailers are published only once. For a body that is not chunked, the list moved in is
        // empty.
        if (!Trailers_) {
            Trailers_ = std::move(ChunkTrailers_);
        }
        return 0;
    }

    IInputStream* const Slave_;
    // The slave itself when it can give bytes back, else ReadAhead_ over it.
    IZeroCopyInputFastReadTo* Source_;
    THolder<TReadAhead> ReadAhead_;
    TMemoryInput Rest_;
    // The stacked streams, in push order. Each reads from the one pushed before it, and the last
    // one is Top_.
    TVector<THolder<IInputStream>> Streams_;
    TChunkedInput* Chunked_ = nullptr;
    THttpBoundedInput* Bounded_ = nullptr;
    THttpBoundedInput* Decoded_ = nullptr;
    // The length the body is framed by; 0 when it has no length.
    ui64 BodyLength_ = 0;
    bool LengthOverLimit_ = false;
    TContentDecoder* Decoder_ = nullptr;
    IInputStream* Top_ = nullptr;
    TString FirstLine_;
    THttpHeaderList Headers_;
    TMaybe<THttpHeaderList> Trailers_;
    THttpHeaderList ChunkTrailers_;
    bool IsKeepAlive_ = false;
    // Lower-cased coding names from every Accept-Encoding field, with their parameters cut off.
    THashSet<TString> AcceptedEncodings_;
    bool HasContentLength_ = false;
    ui64 ContentLength_ = 0;
    bool ContentEncoded_ = false;
    bool Expect100Continue_ = false;
    EHttpBody Body_ = EHttpBody::None;

private:
    // Takes ownership of the stream, makes it the new top and returns the raw pointer for callers
    // that keep one.
    template <typename TStream>
    TStream* Push(THolder<TStream> stream) {
        TStream* raw = stream.get();
        Streams_.push_back(std::move(stream));
        Top_ = raw;
        return raw;
    }

    void ApplyHeader(const THttpHeaderField& field, const THttpVersion& version, THttpFraming& framing,
                     THttpConnectionOptions& connection, TStringBuf& contentEncoding) {
        const TStringBuf name = field.Name();
        const TStringBuf value = field.Value();
        if (EqualsNoCase(name, "content-length")) {
            // An empty value is handed to the number parser only to raise that parser's failure
            // text, "Cannot parse empty string as number", as a THttpParseException.
            if (value.empty()) {
                try {
                    ParseUnsigned(value.data(), 0, ~ui64(0));
                } catch (const TFromStringException& exc) {
                    // The number parser's text, as a framing failure.
                    throw THttpParseException() << TStringBuf(exc.what());
                }
            }
            framing.AddContentLength(value);
        } else if (EqualsNoCase(name, "transfer-encoding")) {
            framing.AddTransferEncoding(value);
        } else if (EqualsNoCase(name, "connection")) {
            connection.Add(value);
        } else if (EqualsNoCase(name, "accept-encoding")) {
            // Each list item is cut at its first ';' and stripped, and an empty item is kept as
            // the empty name. So "GZIP;q=1, br , " gives gzip, br and the empty string.
            const TString lower = Lowered(value);
            ForEachListItem(lower.View(), [&](TStringBuf item) {
                AcceptedEncodings_.insert(TString(StripHttpSpace(item.substr(0, item.find(';')))));
            });
        } else if (EqualsNoCase(name, "content-encoding")) {
            contentEncoding = value;
        } else if (EqualsNoCase(name, "expect")) {
            // Any Expect field that asks for 100 Continue sets the flag, and a later field cannot
            // clear it.
            Expect100Continue_ = Expect100Continue_ || ExpectsContinue(value, version);
        }
    }
};

THttpInput::THttpInput(IInputStream* slave, EHttpMessage type, bool answersHead)
    : Impl_(MakeHolder<TImpl>(slave, type, answersHead)) {}

THttpInput::~THttpInput() = default;

size_t THttpInput::DoRead(void* buf, size_t len) {
    return Impl_->Read([&](IInputStream* top) { return top->Read(buf, len); });
}

size_t THttpInput::DoSkip(size_t len) {
    // A zero-length skip returns at once. Otherwise Read would take the 0 result as the body's
    // end, check for chunked leftovers and publish trailers too early.
    if (len == 0) {
        return 0;
    }
    return Impl_->Read([&](IInputStream* top) { return top->Skip(len); });
}

const TString& THttpInput::FirstLine() const noexcept { return Impl_->FirstLine_; }
const THttpHeaderList& THttpInput::Headers() const noexcept { return Impl_->Headers_; }
const TMaybe<THttpHeaderList>& THttpInput::Trailers() const noexcept { return Impl_->Trailers_; }
bool THttpInput::IsKeepAlive() const noexcept { return Impl_->IsKeepAlive_; }
const THashSet<TString>& THttpInput::AcceptedEncodings() const noexcept { return Impl_->AcceptedEncodings_; }
bool THttpInput::HasContentLength() const noexcept { return Impl_->HasContentLength_; }
ui64 THttpInput::ContentLength() const noexcept { return Impl_->ContentLength_; }
bool THttpInput::ContentEncoded() const noexcept { return Impl_->ContentEncoded_; }
bool THttpInput::Expect100Continue() const noexcept { return Impl_->Expect100Continue_; }
EHttpBody THttpInput::Body() const noexcept { return Impl_->Body_; }

// A bound of 0 keeps the built-in bounds.
void THttpInput::LimitBody(ui64 bytes) noexcept {
    if (bytes == 0) {
        return;
    }
    Impl_->Bounded_->Lower(bytes);
    // Only Content-Length framing sets BodyLength_, so chunked and to-the-end bodies are caught
    // when the byte past the bound arrives. With Content-Length 9 and a bound of 8, the first read
    // refuses.
    Impl_->LengthOverLimit_ = Impl_->LengthOverLimit_ || Impl_->BodyLength_ > bytes;
    // Decoded_ exists only when a content decoder was stacked; then the decoder's own limit is
    // lowered as well.
    if (Impl_->Decoded_) {
        Impl_->Decoded_->Lower(bytes);
        Impl_->Decoder_->LowerLimit(bytes);
    }
}

// The code is the field after the first blank, with blanks around it stripped, so "HTTP/1.1   200
// OK" gives "200". The parse is capped at 0xFFFFFFFF so the result fits a ui32.
ui32 StatusCodeFromFirstLine(TStringBuf line) {
    const size_t blank = line.find(' ');
    TStringBuf rest = StripHttpSpace(blank == TStringBuf::npos ? line : line.substr(blank + 1));
    rest = StripHttpSpace(rest.substr(0, rest.find(' ')));
    return static_cast<ui32>(ParseUnsigned(rest.data(), rest.size(), 0xFFFFFFFF));
}

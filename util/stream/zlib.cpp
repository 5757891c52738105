/*
 * Wraps zlib to inflate from an input stream and deflate into an output stream. TZLibDecompress
 * keeps a TImpl that pulls chunks from a zero-copy input, or from a plain input through
 * TPlainSource's buffer. It feeds them to inflate in pieces that fit zlib's 32-bit counters and
 * returns what comes out, reading concatenated members back to back unless that is turned off.
 * TZLibCompress keeps a TImpl that deflates each write into a fixed buffer and writes the buffer
 * to the target whenever it fills, on flush and on finish. Finishing destroys that TImpl, so later
 * writes throw and later flushes do nothing.
 */
#include "util/stream/zlib.h"

#include <cstring>
#include <memory>
#include <new>

#include <zlib.h>

namespace {
    // zlib counts in 32 bits.
    constexpr size_t MaxPortion = 0xFFFFFFFFu;

    // Indexed by ZLib::StreamType after the callers check it against ZLib::Invalid. Following
    // zlib's convention, adding 32 lets inflate detect a zlib or gzip header, adding 16 selects
    // the gzip wrapper, and a negative value selects raw deflate.
    constexpr int WindowBits[] = {
        15 + 32,  // Auto
        15,       // ZLib
        15 + 16,  // GZip
        -15,      // Raw
    };

    // zlib leaves msg null when it has no text for an error, so the error message always gets some
    // text.
    const char* ZLibMessage(const z_stream& z) noexcept {
        return z.msg ? z.msg : "unknown error";
    }

    // Caps a length at what zlib's uInt counters hold; for example, 5 GiB becomes 4294967295, and
    // the rest is handled in later passes.
    size_t Portion(size_t len) noexcept {
        return len < MaxPortion ? len : MaxPortion;
    }
}  // namespace

// Lends a plain input's bytes through a buffer of its own.
class TZLibDecompress::TPlainSource: public IZeroCopyInput {
public:
    // The buffer of bufLen bytes is allocated once; the source stream is not owned.
    TPlainSource(IInputStream* source, size_t bufLen) : Source_(source), BufLen_(bufLen), Buf_(new char[bufLen]) {}

protected:
    // Reads at most the smaller of len and the buffer size from the plain input into the buffer
    // and lends that. A zero result, from a zero len or from the end of the source, tells the
    // caller there is no more input.
    size_t DoNext(const void** ptr, size_t len) override {
        const size_t n = len < BufLen_ ? len : BufLen_;
        if (!n) {
            return 0;
        }
        *ptr = Buf_.get();
        return Source_->Read(Buf_.get(), n);
    }

private:
    IInputStream* Source_;
    size_t BufLen_;
    std::unique_ptr<char[]> Buf_;
};

class TZLibDecompress::TImpl {
public:
    // Checks the type before using it as an index into WindowBits, then starts inflate. Source_
    // owns the plain-input adapter when there is one, and Slave_ points at it or at the caller's
    // zero-copy input. Only a view of the dictionary is kept, so its bytes must outlive the
    // decompressor.
    TImpl(IZeroCopyInput* slave, ZLib::StreamType type, TStringBuf dict, std::unique_ptr<TPlainSource> source)
        : Source_(std::move(source)), Slave_(slave), Dict_(dict) {
        if (type >= ZLib::Invalid) {
            throw TThrowLocation("util/stream/zlib", 196) + TZLibError()
                << "invalid compression type: " << static_cast<unsigned>(type);
        }
        // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its default allocator, and
        // the input starts empty.
        std::memset(&Z_, 0, sizeof(Z_));
        if (inflateInit2(&Z_, WindowBits[type]) != Z_OK) {
            throw TThrowLocation("util/stream/zlib", 87) + TZLibDecompressorError() << "can not init inflate engine";
        }
        // Raw data never asks for its dictionary.
        if (type == ZLib::Raw && !Dict_.empty()) {
            if (inflateSetDictionary(&Z_, reinterpret_cast<const Bytef*>(Dict_.data()),
                                     static_cast<uInt>(Dict_.size())) != Z_OK) {
                // The constructor is about to throw and its destructor will not run, so inflate's
                // state is released here.
                inflateEnd(&Z_);
                ThrowDictionaryError();
            }
        }
    }
    ~TImpl() { inflateEnd(&Z_); }

    // Fills buf with up to len inflated bytes. When inflate has no input left, each pass hands it
    // the rest of the current chunk, or a new chunk from the slave, cut to a uInt-sized portion.
    // Chunk_ and ChunkLen_ then hold what remains of that chunk. The loop returns as soon as some
    // output appears or the input has run out.
    size_t Read(void* buf, size_t len) {
        if (MemberEnded_) {
            // Whatever follows the member is not ours to read.
            return 0;
        }
        const size_t limit = Portion(len);
        Z_.next_out = static_cast<Bytef*>(buf);
        Z_.avail_out = static_cast<uInt>(limit);
        for (;;) {
            bool inputEnded = false;
            if (!Z_.avail_in) {
                // A new chunk is requested only after the previous one is fully handed over. A
                // chunk larger than a portion is fed over several passes, so a 5 GiB chunk goes in
                // as 4294967295 bytes and then the rest.
                if (!ChunkLen_) {
                    const void* chunk = nullptr;
                    ChunkLen_ = Slave_->Next(&chunk);
                    Chunk_ = static_cast<const char*>(chunk);
                }
                if (ChunkLen_) {
                    const size_t portion = Portion(ChunkLen_);
                    Z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Chunk_));
                    Z_.avail_in = static_cast<uInt>(portion);
                    Chunk_ += portion;
                    ChunkLen_ -= portion;
                } else {
                    // Output may still wait inside zlib although every input
                    // byte is taken (raw data has no trailer to hold it back):
                    // one more call hands it out.
                    inputEnded = true;
                }
            }
            // Z_SYNC_FLUSH asks inflate to hand out all it can now, so bytes are returned without
            // waiting for buf to fill.
            const int result = inflate(&Z_, Z_SYNC_FLUSH);
            // avail_out keeps shrinking from limit across passes, so this counts everything
            // written into buf during the whole call.
            const size_t produced = limit - Z_.avail_out;
            switch (result) {
                case Z_OK:
                    // No output yet and more input may still come, so the loop goes round for
                    // another piece.
                    if (produced || inputEnded) {
                        return produced;
                    }
                    break;
                case Z_STREAM_END:
                    // With concatenation off, reading stops at the end of the first member.
                    // ReadPastMember_ records whether bytes beyond it were already taken from the
                    // slave and left unused.
                    if (!Concatenated_) {
                        MemberEnded_ = true;
                        ReadPastMember_ = Z_.avail_in || ChunkLen_;
                        return produced;
                    }
                    // Resets inflate for the next member with the same window settings, so several
                    // members read as one stream.
                    if (inflateReset(&Z_) != Z_OK) {
                        throw TThrowLocation("util/stream/zlib", 123) + TZLibDecompressorError()
                            << "inflate reset error(" << ZLibMessage(Z_) << ")";
                    }
                    if (produced || inputEnded) {
                        return produced;
                    }
                    break;
                case Z_NEED_DICT:
                    // zlib asks for the dictionary when the data names one. The view from the
                    // constructor is passed as it is, and a dictionary that zlib rejects throws.
                    if (inflateSetDictionary(&Z_, reinterpret_cast<const Bytef*>(Dict_.data()),
                                             static_cast<uInt>(Dict_.size())) != Z_OK) {
                        ThrowDictionaryError();
                    }
                    if (inputEnded) {
                        return produced;
                    }
                    break;
                case Z_BUF_ERROR:
                    // Nothing more can come out without input: the data is truncated.
                    if (inputEnded) {
                        // With the input at its end, the bytes produced so far are returned, and a
                        // return of 0 ends reading instead of throwing.
                        return produced;
                    }
                    [[fallthrough]];
                default:
                    throw TThrowLocation("util/stream/zlib", 143) + TZLibDecompressorError()
                        << "inflate error(" << ZLibMessage(Z_) << ")";
            }
        }
    }

    // Set through SetConcatenatedMembers and true by default, so members are read back to back.
    bool Concatenated_ = true;
    // Once set, every later Read returns 0.
    bool MemberEnded_ = false;
    // Set together with MemberEnded_ and reported by ReadPastMember.
    bool ReadPastMember_ = false;

private:
    [[noreturn]] static void ThrowDictionaryError() {
        throw TThrowLocation("util/stream/zlib", 155) + TZLibDecompressorError() << "can not set inflate dictionary";
    }

    // Owns the adapter that Slave_ points to when the plain-input constructor was used; null
    // otherwise.
    std::unique_ptr<TPlainSource> Source_;
    IZeroCopyInput* Slave_;
    const char* Chunk_ = nullptr;
    // Bytes of the last lent chunk not yet given to inflate.
    size_t ChunkLen_ = 0;
    TStringBuf Dict_;
    z_stream Z_;
};

// The zero-copy input is not owned by the decompressor.
TZLibDecompress::TZLibDecompress(IZeroCopyInput* input, ZLib::StreamType type, TStringBuf dict)
    : Impl_(new TImpl(input, type, dict, nullptr)) {}

// Wraps the plain input in a bufLen-byte TPlainSource that the impl owns. If TImpl's constructor
// throws, the unique_ptr still frees the adapter.
TZLibDecompress::TZLibDecompress(IInputStream* input, ZLib::StreamType type, size_t bufLen, TStringBuf dict) {
    auto source = std::make_unique<TPlainSource>(input, bufLen);
    IZeroCopyInput* slave = source.get();
    Impl_ = new TImpl(slave, type, dict, std::move(source));
}

TZLibDecompress::~TZLibDecompress() {
    delete Impl_;
}

// Takes effect at the next member end. Once a member has ended with concatenation off, turning it
// on does not resume reading.
void TZLibDecompress::SetConcatenatedMembers(bool allow) noexcept {
    Impl_->Concatenated_ = allow;
}

bool TZLibDecompress::ReadPastMember() const noexcept {
    return Impl_->ReadPastMember_;
}

size_t TZLibDecompress::DoRead(void* buf, size_t len) {
    return Impl_->Read(buf, len);
}

class TZLibCompress::TImpl {
public:
    // Auto becomes the zlib wrapper and levels above 9 become 9, so Auto at level 12 writes a zlib
    // stream at level 9.
    explicit TImpl(const TZLibCompressOptions& options)
        : Out_(options.Out), BufLen_(options.BufLen), Buf_(new char[options.BufLen]) {
        std::memset(&Z_, 0, sizeof(Z_));
        const ui8 type = options.Type == ZLib::Auto ? ZLib::ZLib : options.Type;
        if (type >= ZLib::Invalid) {
            throw TThrowLocation("util/stream/zlib", 196) + TZLibError()
                << "invalid compression type: " << static_cast<unsigned>(type);
        }
        const int level = options.CompressionLevel < 9 ? static_cast<int>(options.CompressionLevel) : 9;
        if (deflateInit2(&Z_, level, Z_DEFLATED, WindowBits[type], 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw TThrowLocation("util/stream/zlib", 207) + TZLibCompressorError()
                << "can not init deflate engine(" << ZLibMessage(Z_) << ")";
        }
        // From here deflate's state exists, and the destructor must end it.
        Initialized_ = true;
        if (type == ZLib::GZip) {
            // A zeroed header with only the operating-system field set. zlib reads it when writing
            // the gzip header, so Header_ keeps it alive for the life of the impl.
            Header_ = std::make_unique<gz_header>();
            std::memset(Header_.get(), 0, sizeof(gz_header));
            Header_->os = 3;
            deflateSetHeader(&Z_, Header_.get());
        }
        if (!options.Dictionary.empty() &&
            deflateSetDictionary(&Z_, reinterpret_cast<const Bytef*>(options.Dictionary.data()),
                                 static_cast<uInt>(options.Dictionary.size())) != Z_OK) {
            // The destructor does not run for a constructor that throws.
            deflateEnd(&Z_);
            Initialized_ = false;
            throw TThrowLocation("util/stream/zlib", 219) + TZLibCompressorError() << "can not set deflate dictionary";
        }
        // Points deflate's output at the whole buffer before the first write.
        ResetOutput();
    }
    ~TImpl() {
        if (Initialized_) {
            deflateEnd(&Z_);
        }
    }

    // Feeds the bytes in uInt-sized portions and runs deflate until each portion is consumed,
    // writing the buffer out whenever it is full. Z_BUF_ERROR, which means deflate could make no
    // progress, is handled the same way: the buffer is emptied and deflate is called again.
    void Write(const void* buf, size_t len) {
        const char* data = static_cast<const char*>(buf);
        while (len) {
            const size_t portion = Portion(len);
            Z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
            Z_.avail_in = static_cast<uInt>(portion);
            while (Z_.avail_in) {
                const int result = deflate(&Z_, Z_NO_FLUSH);
                if (result == Z_OK) {
                    if (!Z_.avail_out) {
                        FlushBuffer();
                    }
                } else if (result == Z_BUF_ERROR) {
                    FlushBuffer();
                } else {
                    throw TThrowLocation("util/stream/zlib", 261) + TZLibCompressorError()
                        << "deflate error(" << ZLibMessage(Z_) << ")";
                }
            }
            data += portion;
            len -= portion;
        }
        // Clears the input pointers so deflate does not keep the caller's buffer after Write
        // returns.
        Z_.next_in = nullptr;
        Z_.avail_in = 0;
    }

    // Repeats sync flushes until deflate leaves room in the buffer, meaning it had nothing more to
    // give, then writes out what is buffered. A Z_BUF_ERROR on a repeat call only means nothing
    // new was pending.
    void Flush() {
        for (;;) {
            const int result = deflate(&Z_, Z_SYNC_FLUSH);
            if (result != Z_OK && result != Z_BUF_ERROR) {
                throw TThrowLocation("util/stream/zlib", 277) + TZLibCompressorError()
                    << "deflate flush error(" << ZLibMessage(Z_) << ")";
            }
            if (Z_.avail_out) {
                break;
            }
            FlushBuffer();
        }
        FlushBuffer();
    }

    // Repeats Z_FINISH, emptying the buffer after each pass, until deflate reports the end, then
    // writes out the trailer still in the buffer.
    void Finish() {
        for (;;) {
            const int result = deflate(&Z_, Z_FINISH);
            if (result == Z_STREAM_END) {
                FlushBuffer();
                return;
            }
            // A pass that returns Z_OK or Z_BUF_ERROR but leaves the emptied buffer untouched made
            // no progress. Looping again would never end, so this is treated as an error.
            if ((result != Z_OK && result != Z_BUF_ERROR) || Z_.avail_out == BufLen_) {
                throw TThrowLocation("util/stream/zlib", 302) + TZLibCompressorError()
                    << "deflate finish error(" << ZLibMessage(Z_) << ")";
            }
            FlushBuffer();
        }
    }

private:
    void ResetOutput() noexcept {
        Z_.next_out = reinterpret_cast<Bytef*>(Buf_.get());
        Z_.avail_out = static_cast<uInt>(BufLen_);
    }

    // Writes out only the filled front of the buffer, then resets it so deflate can continue. With
    // nothing filled, the target gets no write.
    void FlushBuffer() {
        const size_t pending = BufLen_ - Z_.avail_out;
        if (pending) {
            Out_->Write(Buf_.get(), pending);
        }
        ResetOutput();
    }

    IOutputStream* Out_;
    std::unique_ptr<gz_header> Header_;
    size_t BufLen_;
    std::unique_ptr<char[]> Buf_;
    z_stream Z_;
    // True only while deflate's state is live; the dictionary failure path clears it after ending
    // that state itself.
    bool Initialized_ = false;
};

namespace {
    TZLibCompressOptions CheckedOptions(const TZLibCompressOptions& options) {
        // Buffers of 15 bytes or fewer are refused here, before TImpl allocates anything; the
        // options come back by value so the check can run inside the member initializer.
        if (options.BufLen <= 15) {
            throw TThrowLocation("util/stream/zlib", 341) + kexception() << "ZLib buffer too small";
        }
        return options;
    }
}  // namespace

TZLibCompress::TZLibCompress(const TZLibCompressOptions& options) : Impl_(new TImpl(CheckedOptions(options))) {}

// Delegates with an empty dictionary.
TZLibCompress::TZLibCompress(IOutputStream* out, ZLib::StreamType type, size_t level, size_t bufLen)
    : TZLibCompress(TZLibCompressOptions{out, type, level, bufLen, {}}) {}

TZLibCompress::~TZLibCompress() {
    try {
        // Finishes an unfinished stream so its trailer still gets written; a stream already
        // finished does nothing here. Errors are swallowed so the destructor does not throw.
        DoFinish();
    } catch (...) {
    }
}

void TZLibCompress::DoWrite(const void* buf, size_t len) {
    // After DoFinish Impl_ is null, so writes to a finished stream throw.
    if (!Impl_) {
        throw TThrowLocation("util/stream/zlib", 359) + TZLibCompressorError()
            << "can not write to finished zlib stream";
    }
    Impl_->Write(buf, len);
}

void TZLibCompress::DoFlush() {
    // Flushing a finished stream does nothing.
    if (Impl_) {
        Impl_->Flush();
    }
}

void TZLibCompress::DoFinish() {
    // Finished from here on, also when finishing throws.
    std::unique_ptr<TImpl> impl(Impl_);
    Impl_ = nullptr;
    // A second finish finds Impl_ null and does nothing. The impl is destroyed when this function
    // returns or throws.
    if (impl) {
        impl->Finish();
    }
}

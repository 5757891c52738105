/*
 * Wraps libbz2 in the stream interfaces. The decompressor fills its buffer from the slave, feeds
 * it to the library and restarts the decoder at each stream end, so concatenated streams read as
 * one. The compressor runs written data through the library into its buffer and writes the buffer
 * to the slave when it is full and at finish. Each TImpl is made by TTailBuffer's Create with
 * bufLen first and reaches its buffer through Tail(). bz_stream counts in unsigned int, so every
 * length is clamped with Portion.
 */
#include "library/cpp/streams/bzip2/bzip2.h"

#include <cstring>
#include <memory>

#include <bzlib.h>

#include "library/cpp/streams/tail_buffer.h"

namespace {
    constexpr TStringBuf Source = "library/cpp/streams/bzip2/bzip2";

    // bzip2 counts in 32 bits.
    constexpr size_t MaxPortion = 0xFFFFFFFFu;

    // Clamps to 32 bits. For example, a 5 GiB length gives 0xFFFFFFFF, and the callers loop or
    // return short for the rest.
    size_t Portion(size_t length) noexcept {
        return length < MaxPortion ? length : MaxPortion;
    }
}  // namespace

class TBZipDecompress::TImpl: public TTailBuffer<TImpl> {
public:
    TImpl(IInputStream* slave, size_t bufLen) : Slave_(slave), BufLen_(bufLen) {
        // Zeroing leaves bzalloc, bzfree and opaque null, which makes libbz2 use its default
        // allocator.
        std::memset(&Stream_, 0, sizeof(Stream_));
        InitDecoder();
    }

    ~TImpl() { BZ2_bzDecompressEnd(&Stream_); }

    size_t Read(void* buffer, size_t length) {
        // A request over 4 GiB - 1 is served short instead of overflowing avail_out.
        length = Portion(length);
        Stream_.next_out = static_cast<char*>(buffer);
        Stream_.avail_out = static_cast<unsigned int>(length);
        for (;;) {
            if (!Stream_.avail_in) {
                Stream_.next_in = Buf_;
                // With a zero-length buffer nothing can be read from the slave, so the stream
                // reports its end at once.
                if (!BufLen_) {
                    return 0;
                }
                // The buffer bounds every read from the slave.
                Stream_.avail_in = static_cast<unsigned int>(Slave_->Read(Buf_, Portion(BufLen_)));
                // The slave has ended; this returns 0 even inside an unfinished bzip2 stream, so
                // cut input ends quietly.
                if (!Stream_.avail_in) {
                    return 0;
                }
            }
            const int result = BZ2_bzDecompress(&Stream_);
            if (result == BZ_STREAM_END) {
                // What is left in the buffer starts the next stream.
                BZ2_bzDecompressEnd(&Stream_);
                InitDecoder();
            } else if (result != BZ_OK) {
                throw TThrowLocation{Source, 60} + TBZipDecompressError() << "bzip error";
            }
            // Returns as soon as any output exists. A round that gives none, such as one that only
            // takes a stream header, goes back for more input, because returning 0 would mean the
            // end.
            if (Stream_.avail_out != length) {
                return length - Stream_.avail_out;
            }
        }
    }

private:
    void InitDecoder() {
        if (BZ2_bzDecompressInit(&Stream_, 0, 0) != BZ_OK) {
            throw TThrowLocation{Source, 23} + TBZipDecompressError() << "can not init bzip engine";
        }
    }

    IInputStream* Slave_;
    bz_stream Stream_;
    size_t BufLen_;
    // Declared last, so the initialiser runs after the other members are set.
    char* const Buf_ = Tail();
};

// bufLen appears twice: Create takes it as the tail buffer size, and the constructor takes it as
// BufLen_.
TBZipDecompress::TBZipDecompress(IInputStream* slave, size_t bufLen) : Impl_(TImpl::Create(bufLen, slave, bufLen)) {}

TBZipDecompress::~TBZipDecompress() {
    TImpl::Destroy(Impl_);
}

size_t TBZipDecompress::DoRead(void* buffer, size_t length) {
    return Impl_->Read(buffer, length);
}

class TBZipCompress::TImpl: public TTailBuffer<TImpl> {
public:
    // BufLen_ becomes avail_out, so it is clamped to 32 bits like every other count.
    TImpl(IOutputStream* slave, int blockSize, size_t bufLen) : Slave_(slave), BufLen_(Portion(bufLen)) {
        std::memset(&Stream_, 0, sizeof(Stream_));
        if (BZ2_bzCompressInit(&Stream_, blockSize, 0, 0) != BZ_OK) {
            throw TThrowLocation{Source, 97} + TBZipCompressError() << "can not init bzip engine";
        }
        ResetBuffer();
    }

    ~TImpl() { BZ2_bzCompressEnd(&Stream_); }

    void Write(const void* buffer, size_t length) {
        const char* data = static_cast<const char*>(buffer);
        while (length) {
            const size_t portion = Portion(length);
            // bz_stream's next_in is a non-const char*; compression only reads from it.
            Stream_.next_in = const_cast<char*>(data);
            Stream_.avail_in = static_cast<unsigned int>(portion);
            while (Stream_.avail_in) {
                const int result = BZ2_bzCompress(&Stream_, BZ_RUN);
                if (result == BZ_RUN_OK) {
                    continue;
                }
                // No progress because the output buffer is full: empty it.
                // With nothing to empty no progress is possible at all.
                if (result == BZ_PARAM_ERROR && Pending()) {
                    FlushBuffer();
                    continue;
                }
                // Clears the input so the stream keeps no pointer into the caller's buffer after
                // the throw.
                Stream_.next_in = nullptr;
                Stream_.avail_in = 0;
                throw TThrowLocation{Source, 133} + TBZipCompressError()
                    << "bzip error(" << result << ", " << Stream_.avail_out << ")";
            }
            data += portion;
            length -= portion;
        }
        Stream_.next_in = nullptr;
        Stream_.avail_in = 0;
    }

    void Finish() {
        for (;;) {
            // A buffer left full by earlier writes is emptied first, so the finish call has room.
            if (!Stream_.avail_out) {
                FlushBuffer();
            }
            const unsigned int room = Stream_.avail_out;
            const int result = BZ2_bzCompress(&Stream_, BZ_FINISH);
            // Progress is judged by output room used; a call that writes nothing would be repeated
            // forever without this check.
            const bool progress = Stream_.avail_out != room;
            // Flushed every round, so each later call starts with the whole buffer free and every
            // byte produced reaches the slave before the return.
            FlushBuffer();
            if (result == BZ_STREAM_END) {
                return;
            }
            // An error, or a call that could not move on, would repeat forever.
            if (result != BZ_FINISH_OK || !progress) {
                throw TThrowLocation{Source, 166} + TBZipCompressError()
                    << "bzip error(" << result << ", " << Stream_.avail_out << ")";
            }
        }
    }

private:
    size_t Pending() const noexcept { return BufLen_ - Stream_.avail_out; }

    void ResetBuffer() noexcept {
        Stream_.next_out = Buf_;
        Stream_.avail_out = static_cast<unsigned int>(BufLen_);
    }

    void FlushBuffer() {
        if (const size_t pending = Pending()) {
            Slave_->Write(Buf_, pending);
        }
        ResetBuffer();
    }

    IOutputStream* Slave_;
    bz_stream Stream_;
    size_t BufLen_;
    char* const Buf_ = Tail();
};

TBZipCompress::TBZipCompress(IOutputStream* slave, int blockSize, size_t bufLen)
    : Impl_(TImpl::Create(bufLen, slave, blockSize, bufLen)) {}

// DoFinish leaves Impl_ null, and its errors are dropped here so the destructor never throws.
TBZipCompress::~TBZipCompress() {
    try {
        DoFinish();
    } catch (...) {
    }
    TImpl::Destroy(Impl_);
}

void TBZipCompress::DoWrite(const void* buffer, size_t length) {
    if (!Impl_) {
        throw TThrowLocation{Source, 186} + TBZipCompressError() << "can not write to finished bzip stream";
    }
    Impl_->Write(buffer, length);
}

void TBZipCompress::DoFlush() {}

void TBZipCompress::DoFinish() {
    // Ownership moves to the unique_ptr before Finish, so the impl is destroyed even when Finish
    // throws. Because Impl_ is already null, a second finish does nothing and a later write
    // throws.
    std::unique_ptr<TImpl, TImpl::TDestroy> impl(Impl_);
    Impl_ = nullptr;
    if (impl) {
        impl->Finish();
    }
}

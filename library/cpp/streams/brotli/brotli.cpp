/*
 * Wraps the Brotli C library as util output and input streams. TBrotliCompress hands each write to
 * the encoder as a PROCESS operation and sends whatever output the encoder holds straight to the
 * slave. DoFlush adds a FLUSH operation, and DoFinish adds FLUSH and then FINISH and drops the
 * impl, so later writes throw. TBrotliDecompress reads the slave into its own buffer and decodes
 * into the caller's buffer. When one stream ends and input is left, it swaps in a fresh decoder,
 * so streams placed back to back read as one. Both sides use the same malloc-based allocator
 * callbacks.
 */
#include "library/cpp/streams/brotli/brotli.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "library/cpp/streams/tail_buffer.h"
#include "util/generic/exception.h"
#include "util/system/fatal.h"

namespace {
    constexpr TStringBuf Source = "library/cpp/streams/brotli/brotli";

    // A request for zero bytes gets one byte, so a null result from malloc can only mean failure,
    // and failure becomes std::bad_alloc.
    void* BrotliAllocate(void*, size_t size) {
        void* result = std::malloc(size ? size : 1);
        if (!result) {
            throw std::bad_alloc();
        }
        return result;
    }

    void BrotliRelease(void*, void* pointer) {
        std::free(pointer);
    }
}  // namespace

class TBrotliCompress::TImpl {
public:
    TImpl(IOutputStream* slave, int quality)
        : Slave_(slave), Encoder_(BrotliEncoderCreateInstance(&BrotliAllocate, &BrotliRelease, nullptr)) {
        BrotliEncoderSetParameter(Encoder_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
    }

    ~TImpl() { BrotliEncoderDestroyInstance(Encoder_); }

    // Loops until the encoder has taken all input and emptied its internal output. An empty FLUSH
    // or FINISH call still runs at least once because of the do-while.
    void Write(const void* data, size_t size, BrotliEncoderOperation operation) {
        size_t availableIn = size;
        const uint8_t* nextIn = static_cast<const uint8_t*>(data);
        // The encoder keeps its output; it goes to the slave without a copy.
        size_t availableOut = 0;
        // A zero availableOut with a null output pointer makes the encoder keep output internally,
        // where BrotliEncoderTakeOutput hands it back.
        do {
            if (!BrotliEncoderCompressStream(Encoder_, operation, &availableIn, &nextIn, &availableOut, nullptr,
                                             nullptr)) {
                throw TThrowLocation{Source, 82} + kexception() << "Brotli encoder failed to process buffer";
            }
            size_t outputSize = 0;
            const uint8_t* output = BrotliEncoderTakeOutput(Encoder_, &outputSize);
            if (outputSize) {
                Slave_->Write(output, outputSize);
            }
        } while (availableIn || BrotliEncoderHasMoreOutput(Encoder_));
    }

    void Finish() {
        // FLUSH runs before FINISH, so FINISH only has to write the stream's end.
        Write(nullptr, 0, BROTLI_OPERATION_FLUSH);
        Write(nullptr, 0, BROTLI_OPERATION_FINISH);
        if (!BrotliEncoderIsFinished(Encoder_)) {
            FailAndAbort(Source, 58, "Finish", "BrotliEncoderIsFinished(EncoderState_)", " ");
        }
    }

private:
    IOutputStream* Slave_;
    BrotliEncoderState* Encoder_;
};

TBrotliCompress::TBrotliCompress(IOutputStream* slave, int quality) : Impl_(new TImpl(slave, quality)) {}

TBrotliCompress::~TBrotliCompress() {
    // Errors from finishing cannot leave a destructor, so they are swallowed. Impl_ is already
    // null after DoFinish, so the delete below releases nothing twice.
    try {
        DoFinish();
    } catch (...) {
    }
    delete Impl_;
}

void TBrotliCompress::DoWrite(const void* buffer, size_t length) {
    // Impl_ becomes null only in DoFinish, so this is the only guard against writes after
    // finishing.
    if (!Impl_) {
        throw TThrowLocation{Source, 99} + kexception() << "can not write to finished brotli stream";
    }
    Impl_->Write(buffer, length, BROTLI_OPERATION_PROCESS);
}

void TBrotliCompress::DoFlush() {
    if (Impl_) {
        Impl_->Write(nullptr, 0, BROTLI_OPERATION_FLUSH);
    }
}

void TBrotliCompress::DoFinish() {
    // Ownership moves into the unique_ptr and Impl_ is cleared before Finish runs. If Finish
    // throws, the impl is still freed, and a second DoFinish finds null and does nothing.
    std::unique_ptr<TImpl> impl(Impl_);
    Impl_ = nullptr;
    if (impl) {
        impl->Finish();
    }
}

class TBrotliDecompress::TImpl: public TTailBuffer<TImpl> {
public:
    TImpl(IInputStream* slave, size_t bufferSize) : Slave_(slave), BufferSize_(bufferSize) { Decoder_ = NewDecoder(); }

    ~TImpl() { BrotliDecoderDestroyInstance(Decoder_); }

    // Returns as soon as one decoder pass writes any bytes. It returns 0 only when a stream has
    // just completed and the slave is exhausted. If the slave ends inside a stream and no bytes
    // came out, it throws.
    size_t Read(void* buffer, size_t size) {
        for (;;) {
            if (!AvailableIn_ && !InputExhausted_) {
                Fill();
            }
            if (SubstreamFinished_) {
                if (InputExhausted_) {
                    return 0;
                }
                // More input follows a completed stream: it starts the next one.
                ResetState();
            }
            size_t availableOut = size;
            uint8_t* nextOut = static_cast<uint8_t*>(buffer);
            BrotliDecoderResult result = Decode(&availableOut, &nextOut, size);
            // Refills and decodes again only while nothing was written, so a partial result is
            // returned at once instead of waiting for more input.
            while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && availableOut == size && !InputExhausted_) {
                if (!AvailableIn_) {
                    Fill();
                }
                result = Decode(&availableOut, &nextOut, size);
            }
            if (availableOut != size) {
                return size - availableOut;
            }
            if (!SubstreamFinished_) {
                throw TThrowLocation{Source, 181} + kexception() << "Input stream is incomplete";
            }
            // A stream that decodes to nothing is not the end of the input:
            // look at what follows instead of reporting the end.
        }
    }

private:
    static BrotliDecoderState* NewDecoder() {
        BrotliDecoderState* decoder = BrotliDecoderCreateInstance(&BrotliAllocate, &BrotliRelease, nullptr);
        if (!decoder) {
            throw std::bad_alloc();
        }
        return decoder;
    }

    void Fill() {
        NextIn_ = Buffer_;
        // A zero buffer size never reads, so the input counts as exhausted at once.
        AvailableIn_ = BufferSize_ ? Slave_->Read(Buffer_, BufferSize_) : 0;
        if (!AvailableIn_) {
            InputExhausted_ = true;
        }
    }

    void ResetState() {
        // The replacement is made before the old decoder is destroyed, so a throwing NewDecoder
        // leaves Decoder_ valid.
        if (!BrotliDecoderIsFinished(Decoder_)) {
            FailAndAbort(Source, 216, "ResetState", "BrotliDecoderIsFinished(DecoderState_)", " ");
        }
        BrotliDecoderState* fresh = NewDecoder();
        BrotliDecoderDestroyInstance(Decoder_);
        Decoder_ = fresh;
        SubstreamFinished_ = false;
    }

    // One decoder call into the caller's buffer; errors throw.
    BrotliDecoderResult Decode(size_t* availableOut, uint8_t** nextOut, size_t size) {
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(Decoder_, &AvailableIn_, &NextIn_, availableOut, nextOut, nullptr);
        SubstreamFinished_ = result == BROTLI_DECODER_RESULT_SUCCESS;
        if (result == BROTLI_DECODER_RESULT_ERROR) {
            throw TThrowLocation{Source, 171} + kexception()
                << "Brotli decoder failed to decompress buffer: "
                << BrotliDecoderErrorString(BrotliDecoderGetErrorCode(Decoder_));
        }
        // The decoder asks for more room, yet it wrote nothing into the buffer this call handed
        // it.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && *availableOut == size) {
            FailAndAbort(Source, 175, "Read", "availableOut != size",
                         " Buffer passed to read in Brotli decoder is too small");
        }
        return result;
    }

    IInputStream* Slave_;
    BrotliDecoderState* Decoder_ = nullptr;
    bool SubstreamFinished_ = false;  // the last decoder call completed a stream
    bool InputExhausted_ = false;     // the slave returned 0
    const uint8_t* NextIn_ = nullptr;
    size_t AvailableIn_ = 0;
    size_t BufferSize_;
    // Fill reads up to BufferSize_ bytes here; the storage comes from Tail(), and Create is given
    // bufferSize as its first argument.
    uint8_t* const Buffer_ = reinterpret_cast<uint8_t*>(Tail());
};

TBrotliDecompress::TBrotliDecompress(IInputStream* slave, size_t bufferSize)
    : Impl_(TImpl::Create(bufferSize, slave, bufferSize)) {}

TBrotliDecompress::~TBrotliDecompress() {
    TImpl::Destroy(Impl_);
}

size_t TBrotliDecompress::DoRead(void* buffer, size_t size) {
    return Impl_->Read(buffer, size);
}

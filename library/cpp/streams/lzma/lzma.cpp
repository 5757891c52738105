#include "library/cpp/streams/lzma/lzma.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

extern "C" {
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>
}

#include "util/generic/exception.h"
#include "util/stream/mem.h"
#include "util/system/context.h"
#include "util/system/sanitizers.h"

namespace {
    constexpr TStringBuf Source = "library/cpp/streams/lzma/lzma";

    // The largest block the SDK may have; a larger request fails as an
    // allocation error of the SDK (code 2).
    constexpr size_t MaxBlock = size_t(1) << 30;

    // The decoder's dictionary starts at this size (the smallest the format
    // has) once data arrives, and doubles as it fills.
    constexpr size_t FirstDictionary = size_t(1) << 12;

    // The most literal context bits (lc + lp) a header may ask for, as in the
    // LZMA2 format: the probability table doubles with each bit (28 KiB at 4,
    // 6 MiB at 12), all of it taken before a byte is decoded. Encoders write
    // lc 3, lp 0 unless told otherwise.
    constexpr unsigned MaxLiteralBits = 4;

#if defined(VESKLER_ADDRESS_SANITIZER)
    // Instrumented frames are several times larger.
    constexpr size_t CoroutineStackSize = 16384 * 8;
#else
    constexpr size_t CoroutineStackSize = 16384;
#endif

    void CheckLzmaResult(SRes result) {
        if (result != SZ_OK) {
            throw TThrowLocation{Source, 286} + kexception() << "lzma error(" << static_cast<int>(result) << ")";
        }
    }

    // The SDK's allocator. Every block is listed, so whatever the SDK still
    // holds when a stream goes (after an error, say) is freed with it.
    class TLzma: public ISzAlloc {
    public:
        TLzma() noexcept {
            Alloc = &Allocate;
            Free = &Release;
        }

        TLzma(const TLzma&) = delete;
        TLzma& operator=(const TLzma&) = delete;

        ~TLzma() {
            while (Head_.Next != &Head_) {
                TBlock* block = Head_.Next;
                Unlink(block);
                std::free(block);
            }
        }

    private:
        struct TBlock {
            TBlock* Next;
            TBlock* Prev;
            size_t Size;
        };
        static_assert(sizeof(TBlock) == 24);

        static void* Allocate(void* self, size_t size) {
            if (size > MaxBlock) {
                return nullptr;
            }
            TBlock* block = static_cast<TBlock*>(std::malloc(sizeof(TBlock) + size));
            if (!block) {
                throw std::bad_alloc();
            }
            TBlock& head = static_cast<TLzma*>(static_cast<ISzAlloc*>(self))->Head_;
            block->Size = size;
            block->Prev = &head;
            block->Next = head.Next;
            head.Next->Prev = block;
            head.Next = block;
            return block + 1;
        }

        static void Release(void*, void* address) {
            if (address) {
                TBlock* block = static_cast<TBlock*>(address) - 1;
                Unlink(block);
                std::free(block);
            }
        }

        static void Unlink(TBlock* block) noexcept {
            block->Prev->Next = block->Next;
            block->Next->Prev = block->Prev;
        }

        TBlock Head_{&Head_, &Head_, 0};
    };
}  // namespace

namespace {
    // The SDK's encoder at a level, with the end-of-stream marker on, and the
    // 5 header bytes it describes itself with.
    class TLzmaCompressBase: public TLzma {
    public:
        explicit TLzmaCompressBase(size_t level) {
            Encoder_ = LzmaEnc_Create(this);
            if (!Encoder_) {
                throw TThrowLocation{Source, 300} + kexception() << "can not init lzma engine";
            }
            try {
                LzmaEncProps_Init(&Props_);
                Props_.level = static_cast<int>(level);
                Props_.writeEndMark = 1;
                CheckLzmaResult(LzmaEnc_SetProps(Encoder_, &Props_));
                SizeT headerSize = sizeof(Header_);
                CheckLzmaResult(LzmaEnc_WriteProperties(Encoder_, Header_, &headerSize));
            } catch (...) {
                LzmaEnc_Destroy(Encoder_, this, this);
                throw;
            }
        }

        ~TLzmaCompressBase() { LzmaEnc_Destroy(Encoder_, this, this); }

        TStringBuf Header() const noexcept { return {reinterpret_cast<const char*>(Header_), sizeof(Header_)}; }

        // Pulls everything `in` has and pushes the coded stream (without the
        // header) to `out`, the marker last.
        void Encode(IInputStream& in, IOutputStream& out) {
            TInStream inStream;
            inStream.Read = &ReadInput;
            inStream.Input = &in;
            TOutStream outStream;
            outStream.Write = &WriteOutput;
            outStream.Output = &out;
            CheckLzmaResult(LzmaEnc_Encode(Encoder_, &outStream, &inStream, nullptr, this, this));
        }

    private:
        struct TInStream: ISeqInStream {
            IInputStream* Input;
        };
        struct TOutStream: ISeqOutStream {
            IOutputStream* Output;
        };

        // A request for nothing is answered without asking; 0 ends the input.
        static SRes ReadInput(void* stream, void* buffer, size_t* size) {
            if (*size) {
                *size = static_cast<TInStream*>(static_cast<ISeqInStream*>(stream))->Input->Read(buffer, *size);
            }
            return SZ_OK;
        }

        static size_t WriteOutput(void* stream, const void* buffer, size_t size) {
            static_cast<TOutStream*>(static_cast<ISeqOutStream*>(stream))->Output->Write(buffer, size);
            return size;
        }

        CLzmaEncHandle Encoder_ = nullptr;
        CLzmaEncProps Props_;
        Byte Header_[LZMA_PROPS_SIZE] = {};
    };

    // Turns the pull-driven encoder into a push-style output stream: the
    // encoder runs on a coroutine whose stack lives in this object. Its input
    // gives it the unread rest of the current write and switches back to the
    // writer when that is used up; its output hands each chunk to the writer,
    // which passes it to the slave. Every switch hands control explicitly, so
    // nothing is locked; one thread at a time.
    class TInverseFilter {
    public:
        TInverseFilter(IOutputStream* slave, TLzmaCompressBase* coder)
            : Slave_(slave)
            , Coder_(coder)
            , TrampoLine_(this)
            , Coroutine_(TMachineContextArgs{&TrampoLine_, Stack_, sizeof(Stack_)}) {}

        TInverseFilter(const TInverseFilter&) = delete;
        TInverseFilter& operator=(const TInverseFilter&) = delete;

        // Completes the stream on the slave unless it is finished or an
        // exception is on its way through this thread.
        ~TInverseFilter() {
            if (!Finished_ && !std::uncaught_exceptions()) {
                try {
                    Finish();
                } catch (...) {
                }
            }
        }

        bool Finished() const noexcept { return Finished_; }

        void Write(const void* buffer, size_t length) {
            Input_.Reset(buffer, length);
            // The caller's buffer is not ours beyond this call.
            struct TForget {
                TMemoryInput& Input;
                ~TForget() { Input.Reset(nullptr, 0); }
            } forget{Input_};
            Run();
        }

        void Finish() {
            if (!Finished_) {
                Finished_ = true;
                Run();
            }
        }

    private:
        class TTrampoLine: public ITrampoLine {
        public:
            explicit TTrampoLine(TInverseFilter* filter) noexcept : Filter_(filter) {}

            void RunBody() override { Filter_->RunBody(); }

        private:
            TInverseFilter* Filter_;
        };

        // On the coroutine: the unread rest of the current write; 0 once the
        // stream is finished.
        class TInput: public IInputStream {
        public:
            explicit TInput(TInverseFilter* filter) noexcept : Filter_(filter) {}

        protected:
            size_t DoRead(void* buffer, size_t length) override {
                for (;;) {
                    if (Filter_->Finished_) {
                        return 0;
                    }
                    if (const size_t n = Filter_->Input_.Read(buffer, length)) {
                        return n;
                    }
                    Filter_->SwitchToCaller();
                }
            }

        private:
            TInverseFilter* Filter_;
        };

        // On the coroutine: waits until the writer has passed each chunk on.
        class TOutput: public IOutputStream {
        public:
            explicit TOutput(TInverseFilter* filter) noexcept : Filter_(filter) {}

        protected:
            void DoWrite(const void* buffer, size_t length) override {
                Filter_->Pending_.Reset(buffer, length);
                while (!Filter_->Pending_.Exhausted()) {
                    Filter_->SwitchToCaller();
                }
            }

        private:
            TInverseFilter* Filter_;
        };

        // Runs the coroutine until it needs input or has ended, passing every
        // chunk it gives on to the slave.
        void Run() {
            for (;;) {
                Caller_.SwitchTo(&Coroutine_);
                if (Error_) {
                    Finished_ = true;
                    std::rethrow_exception(Error_);
                }
                if (Pending_.Exhausted()) {
                    return;
                }
                // A throwing slave leaves the chunk pending for the next call.
                Slave_->Write(Pending_.Buf(), Pending_.Avail());
                Pending_.Reset(nullptr, 0);
            }
        }

        void SwitchToCaller() noexcept { Coroutine_.SwitchTo(&Caller_); }

        // Never returns: once the encoder has ended, the coroutine only ever
        // switches back.
        void RunBody() {
            try {
                TInput input(this);
                TOutput output(this);
                output.Write(Coder_->Header());
                Coder_->Encode(input, output);
            } catch (...) {
                Error_ = std::current_exception();
            }
            for (;;) {
                SwitchToCaller();
            }
        }

        IOutputStream* Slave_;
        TLzmaCompressBase* Coder_;
        TTrampoLine TrampoLine_;
        alignas(64) char Stack_[CoroutineStackSize];
        TMachineContext Caller_;
        TMachineContext Coroutine_;
        bool Finished_ = false;
        TMemoryInput Input_;    // the unread rest of the current write
        TMemoryInput Pending_;  // a chunk of the encoder's waiting for the slave
        std::exception_ptr Error_;
    };
}  // namespace

// Bases go in reverse order: the filter finishes the stream while the encoder
// still exists, then the encoder goes, then every block it still held.
class TLzmaCompress::TImpl: public TLzmaCompressBase, public TInverseFilter {
public:
    TImpl(IOutputStream* slave, size_t level) : TLzmaCompressBase(level), TInverseFilter(slave, this) {}
};

TLzmaCompress::TLzmaCompress(IOutputStream* slave, size_t level) : Impl_(new TImpl(slave, level)) {}

TLzmaCompress::~TLzmaCompress() {
    delete Impl_;
}

void TLzmaCompress::DoWrite(const void* buffer, size_t length) {
    if (!Impl_ || Impl_->Finished()) {
        throw TThrowLocation{Source, 491} + kexception() << "can not write to finished lzma stream";
    }
    Impl_->Write(buffer, length);
}

void TLzmaCompress::DoFinish() {
    std::unique_ptr<TImpl> impl(Impl_);
    Impl_ = nullptr;
    if (impl) {
        impl->Finish();
    }
}

// Decodes through a dictionary of its own that is made when data arrives and
// grows with the output: until it reaches the size the header names it is
// never wrapped, so every distance the SDK accepts (at most the bytes decoded
// so far) lies inside it.
class TLzmaDecompress::TImpl {
public:
    TImpl() noexcept { LzmaDec_Construct(&Decoder_); }

    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    virtual ~TImpl() { LzmaDec_Free(&Decoder_, &Allocator_); }

    size_t Read(void* buffer, size_t length) {
        Byte* out = static_cast<Byte*>(buffer);
        size_t produced = 0;
        for (;;) {
            SizeT consumed = static_cast<SizeT>(InEnd_ - InPos_);
            SizeT written = length - produced;
            ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
            const SRes result =
                DecodeToBuf(out + produced, &written, reinterpret_cast<const Byte*>(InPos_), &consumed, &status);
            InPos_ += consumed;
            produced += written;
            CheckLzmaResult(result);
            if (status != LZMA_STATUS_NEEDS_MORE_INPUT) {
                return produced;
            }
            if (!Fill()) {
                throw TThrowLocation{Source, 378} + kexception() << "incomplete lzma stream";
            }
        }
    }

protected:
    // Takes the 5 header bytes.
    void Init(const Byte* header) {
        CLzmaProps props;
        CheckLzmaResult(LzmaProps_Decode(&props, header, LZMA_PROPS_SIZE));
        if (props.lc + props.lp > MaxLiteralBits) {
            CheckLzmaResult(SZ_ERROR_UNSUPPORTED);
        }
        if (props.dicSize > MaxBlock) {
            CheckLzmaResult(SZ_ERROR_MEM);
        }
        CheckLzmaResult(LzmaDec_AllocateProbs(&Decoder_, header, LZMA_PROPS_SIZE, &Allocator_));
        DictionarySize_ = props.dicSize;
        Decoder_.dicBufSize = 0;
        LzmaDec_Init(&Decoder_);
    }

    // Refills [InPos_, InEnd_); false at the end of the input.
    virtual bool Fill() = 0;

    const char* InPos_ = nullptr;
    const char* InEnd_ = nullptr;

private:
    // LzmaDec_DecodeToBuf, growing the dictionary where it would wrap.
    SRes DecodeToBuf(Byte* dest, SizeT* destLen, const Byte* src, SizeT* srcLen, ELzmaStatus* status) {
        SizeT outSize = *destLen;
        SizeT inSize = *srcLen;
        *destLen = *srcLen = 0;
        if (Decoder_.dicBufSize == 0 && inSize == 0) {
            // No dictionary until there is something to decode.
            *status = LZMA_STATUS_NEEDS_MORE_INPUT;
            return SZ_OK;
        }
        for (;;) {
            if (Decoder_.dicPos == Decoder_.dicBufSize) {
                if (Decoder_.dicBufSize < DictionarySize_) {
                    GrowDictionary();
                } else {
                    Decoder_.dicPos = 0;
                }
            }
            const SizeT dicPos = Decoder_.dicPos;
            const SizeT limit = outSize > Decoder_.dicBufSize - dicPos ? Decoder_.dicBufSize : dicPos + outSize;
            SizeT inCur = inSize;
            const SRes result = LzmaDec_DecodeToDic(&Decoder_, limit, src, &inCur, LZMA_FINISH_ANY, status);
            src += inCur;
            inSize -= inCur;
            *srcLen += inCur;
            const SizeT outCur = Decoder_.dicPos - dicPos;
            std::memcpy(dest, Decoder_.dic + dicPos, outCur);
            dest += outCur;
            outSize -= outCur;
            *destLen += outCur;
            if (result != SZ_OK) {
                return result;
            }
            if (outCur == 0 || outSize == 0) {
                return SZ_OK;
            }
        }
    }

    void GrowDictionary() {
        const SizeT size = Decoder_.dicBufSize;
        SizeT grown = size < DictionarySize_ / 2 ? size * 2 : DictionarySize_;
        if (size == 0) {
            grown = DictionarySize_ < FirstDictionary ? DictionarySize_ : FirstDictionary;
        }
        Byte* dic = static_cast<Byte*>(Allocator_.Alloc(&Allocator_, grown));
        if (size) {
            std::memcpy(dic, Decoder_.dic, size);
            Allocator_.Free(&Allocator_, Decoder_.dic);
        }
        Decoder_.dic = dic;
        Decoder_.dicBufSize = grown;
    }

    TLzma Allocator_;
    CLzmaDec Decoder_;
    SizeT DictionarySize_ = 0;
};

class TLzmaDecompress::TImplStream: public TLzmaDecompress::TImpl {
public:
    explicit TImplStream(IInputStream* slave) : Slave_(slave) {
        Byte header[LZMA_PROPS_SIZE];
        if (Slave_->Load(header, sizeof(header)) != sizeof(header)) {
            throw TThrowLocation{Source, 404} + kexception() << "can't read lzma header";
        }
        Init(header);
    }

private:
    bool Fill() override {
        const size_t n = Slave_->Read(Buf_, sizeof(Buf_));
        InPos_ = Buf_;
        InEnd_ = Buf_ + n;
        return n != 0;
    }

    IInputStream* Slave_;
    char Buf_[4096];
};

TLzmaDecompress::TLzmaDecompress(IInputStream* slave) : Impl_(new TImplStream(slave)) {}

TLzmaDecompress::~TLzmaDecompress() {
    delete Impl_;
}

size_t TLzmaDecompress::DoRead(void* buffer, size_t length) {
    return Impl_->Read(buffer, length);
}

#include "library/cpp/blockcodecs/core/stream.h"

#include <algorithm>
#include <cstring>

#include "library/cpp/blockcodecs/core/common.h"
#include "util/digest/murmur.h"
#include "util/generic/hash.h"
#include "util/generic/singleton.h"
#include "util/system/fatal.h"

namespace NBlockCodecs {
    namespace {
        constexpr TStringBuf StreamSource = "library/cpp/blockcodecs/core/stream";
        constexpr size_t HeaderSize = 10;
        constexpr ui64 MaxPayloadSize = ui64(1) << 30;
        constexpr ui64 MaxDecodedSize = ui64(128) << 20;
        // The first step of a payload read. Later steps are as large as what
        // has arrived, so the buffer never outgrows twice the bytes received.
        constexpr size_t FirstReadStep = 64 << 10;

        // The codec id, 16-bit little-endian, then the payload size, encoded
        // like a block's length prefix.
        void WriteHeader(char* out, ui16 id, ui64 size) noexcept {
            out[0] = static_cast<char>(id);
            out[1] = static_cast<char>(id >> 8);
            WriteBlockPrefix(out + 2, size);
        }

        ui16 ReadCodecId(const char* header) noexcept {
            return static_cast<ui16>(static_cast<unsigned char>(header[0]) |
                                     static_cast<unsigned char>(header[1]) << 8);
        }

        // Every distinct codec by its id; where two names gave one id, the
        // later name in sorted order would win.
        class TCodecIdTable {
        public:
            TCodecIdTable() {
                for (TStringBuf name : ListCodecNames()) {
                    const ICodec* codec = CodecByName(name);
                    ById_[CodecId(*codec)] = codec;
                }
            }

            const ICodec* Find(ui16 id) const {
                const auto it = ById_.find(id);
                if (it == ById_.end()) {
                    throw TThrowLocation{StreamSource, 51} + kexception()
                        << "can not find codec by id " << unsigned(id);
                }
                return it->second;
            }

        private:
            THashMap<ui16, const ICodec*> ById_;
        };
    }  // namespace

    ui16 CodecId(const ICodec& codec) noexcept {
        const TStringBuf name = codec.CodecName();
        const ui32 h = MurmurHash2(name.data(), name.size());
        return static_cast<ui16>(h ^ (h >> 16));
    }

    TCodedOutput::TCodedOutput(IOutputStream* slave, const ICodec* codec, size_t blockSize)
        : Codec_(codec), Slave_(slave), BlockSize_(blockSize) {
        // A block size of 0 would make every write flush an empty block forever.
        if (blockSize == 0) {
            kthrow TBadArgumentException() << "block size must be at least 1";
        }
        Pending_.Reserve(blockSize);
    }

    TCodedOutput::~TCodedOutput() {
        try {
            DoFinish();
        } catch (...) {
        }
    }

    bool TCodedOutput::FlushImpl() {
        const TStringBuf pending(Pending_.Data(), Pending_.Size());
        Scratch_.Reserve(Codec_->EncodeBound(pending) + HeaderSize);
        const ui64 size = Codec_->Encode(pending, Scratch_.Data() + HeaderSize);
        WriteHeader(Scratch_.Data(), CodecId(*Codec_), size);
        Slave_->Write(Scratch_.Data(), HeaderSize + size);
        // Emptied only now: after a failed write the next call sends the same bytes.
        Pending_.Clear();
        Scratch_.Clear();
        return !pending.empty();
    }

    void TCodedOutput::DoWrite(const void* buf, size_t len) {
        if (!Slave_ && len) {
            // The bytes would be lost, or a full block sent to no stream.
            kthrow kexception() << "write to a finished coded stream";
        }
        const char* bytes = static_cast<const char*>(buf);
        while (len) {
            const size_t room = BlockSize_ - Pending_.Size();
            if (len < room) {
                Pending_.Append(bytes, len);
                return;
            }
            Pending_.Append(bytes, room);
            bytes += room;
            len -= room;
            if (!FlushImpl()) {
                FailAndAbort(StreamSource, 103, "DoWrite", "FlushImpl()", " flush on writing failed");
            }
        }
    }

    void TCodedOutput::DoFlush() {
        if (Slave_ && !Pending_.Empty()) {
            FlushImpl();
        }
    }

    void TCodedOutput::DoFinish() {
        if (!Slave_) {
            return;
        }
        struct TClose {
            IOutputStream*& Slave;
            ~TClose() { Slave = nullptr; }
        } close{Slave_};
        if (FlushImpl()) {
            // The data went out in its own block; the stream still needs the empty one.
            FlushImpl();
        }
    }

    TDecodedInput::TDecodedInput(IInputStream* slave, const ICodec* expectedCodec)
        : Slave_(slave), ExpectedCodec_(expectedCodec) {}

    void TDecodedInput::LoadPayload(ui64 size) {
        Payload_.Clear();
        while (Payload_.Size() < size) {
            const size_t got = Payload_.Size();
            if (Payload_.Capacity() == got) {
                Payload_.Reserve(got + std::max(got, FirstReadStep));
            }
            const size_t step = static_cast<size_t>(std::min<ui64>(size - got, Payload_.Capacity() - got));
            const size_t arrived = Slave_->Load(Payload_.Data() + got, step);
            Payload_.SetSize(got + arrived);
            if (arrived != step) {
                // The whole payload's figures, as one exact read of it would give.
                IInputStream::ThrowLoadExactFailure(size, Payload_.Size());
            }
        }
    }

    size_t TDecodedInput::DoWalkNext(const void** ptr) {
        if (!Slave_) {
            return 0;
        }
        char header[HeaderSize];
        Slave_->LoadExact(header, HeaderSize);
        const ui16 id = ReadCodecId(header);
        const ui64 size = ReadBlockPrefix(header + 2);
        if (size == 0) {
            Slave_ = nullptr;
            return 0;
        }
        if (size > MaxPayloadSize) {
            throw TThrowLocation{StreamSource, 190} + kexception() << "block size exceeds 1 GiB";
        }
        LoadPayload(size);
        const TStringBuf block(Payload_.Data(), Payload_.Size());

        const ICodec* codec = Singleton<TCodecIdTable>()->Find(id);
        if (ExpectedCodec_ && ExpectedCodec_->CodecName() != codec->CodecName()) {
            throw TThrowLocation{StreamSource, 201} + kexception() << "incorrect stream codec";
        }
        if (codec->DecodedSize(block) > MaxDecodedSize) {
            throw TThrowLocation{StreamSource, 205} + kexception() << "broken stream";
        }
        codec->CheckedDecodedSize(block);
        // Only what the block's bytes can make: a claim beyond that is refused
        // by the codec without the memory ever being taken.
        Decoded_.Reserve(codec->DecodeRoom(block));
        const ui64 count = codec->Decode(block, Decoded_.Data());
        Decoded_.SetSize(count);
        *ptr = Decoded_.Data();
        return count;
    }
}  // namespace NBlockCodecs

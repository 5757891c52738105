#pragma once

// The coded block stream: an unbounded byte stream carried as codec blocks,
// each behind a 10-byte header
//
//   offset 0, 2 bytes: codec id, unsigned little-endian (CodecId)
//   offset 2, 8 bytes: payload size, unsigned little-endian
//   offset 10:         the codec's block (ICodec::Encode output)
//
// A writer ends every stream with one block that encodes zero bytes.
//
//   NBlockCodecs::TCodedOutput out(&slave, NBlockCodecs::CodecByName("zstd08_1"), 32768);
//   out.Write(data);
//   out.Finish();
//   NBlockCodecs::TDecodedInput in(&source, NBlockCodecs::CodecByName("zstd08_1"));
//   TString text = in.ReadAll();

#include "library/cpp/blockcodecs/core/codecs.h"
#include "util/memory/byte_buffer.h"
#include "util/stream/input.h"
#include "util/stream/output.h"

namespace NBlockCodecs {
    // The 16-bit id of a codec in stream headers, made from the name the codec
    // reports (so an alias gives its target's id): the low 16 bits of h ^ (h >> 16),
    // h = MurmurHash2 of the name. "null" is 54476, "zlib-6" 41057.
    ui16 CodecId(const ICodec& codec) noexcept;

    // An output stream that cuts what is written into blocks of a fixed size,
    // encodes each with one codec and writes header and block to the slave with
    // one write. Every block but the last ones of a stream holds exactly the
    // block size. Errors of the codec and the slave propagate; the bytes of a
    // block whose write failed stay pending and go out with the next write,
    // flush or finish.
    class TCodedOutput: public IOutputStream {
    public:
        // Neither the slave nor the codec is owned; both must outlive the
        // stream. Throws TBadArgumentException for a block size of 0.
        TCodedOutput(IOutputStream* slave, const ICodec* codec, size_t blockSize);
        // Finishes the stream when it is still open, dropping any error.
        ~TCodedOutput() override;

    protected:
        // Throws once the stream is finished.
        void DoWrite(const void* buf, size_t len) override;
        // Writes the pending bytes as one block, if there are any; does not
        // flush the slave.
        void DoFlush() override;
        // Writes the pending bytes and the empty end block, then closes the
        // stream (also when that throws); neither flushes nor finishes the
        // slave. A second finish does nothing.
        void DoFinish() override;

    private:
        // Encodes and writes the pending bytes as one block, even when there
        // are none; returns whether there were any.
        bool FlushImpl();

        const ICodec* Codec_;
        TByteBuffer Pending_;
        TByteBuffer Scratch_;
        IOutputStream* Slave_;
        size_t BlockSize_;
    };

    // An input stream that reads a coded block stream from the slave and
    // yields the decoded bytes block by block. A header with payload size 0
    // ends the stream for good; a block that decodes to nothing ends the data.
    // Failures are kexceptions: the slave's short read, "block size exceeds
    // 1 GiB", "can not find codec by id " + id, "incorrect stream codec",
    // "broken stream" (a block decoding to more than 128 MiB) and the codec's
    // own errors; nothing of a failed block is yielded.
    class TDecodedInput: public IWalkInput {
    public:
        // The slave is not owned. With `expectedCodec` set, every block must
        // carry a codec of the same name.
        TDecodedInput(IInputStream* slave, const ICodec* expectedCodec = nullptr);

    protected:
        size_t DoWalkNext(const void** ptr) override;

    private:
        // Reads the payload into Payload_, growing it only as bytes arrive.
        void LoadPayload(ui64 size);

        TByteBuffer Decoded_;
        IInputStream* Slave_;
        const ICodec* ExpectedCodec_;
        TByteBuffer Payload_;
    };
}  // namespace NBlockCodecs

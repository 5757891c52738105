/*
 * Strips the chunked transfer coding from a message body. DoRead and DoSkip pass on at most the
 * bytes left in the current chunk. When a chunk is used up, ReadChunkHeader consumes the line end
 * that follows its data and the next chunk-size line. A size of 0 loads the trailer block and sets
 * Finished_, and after that reads return 0 without touching the slave. The chunk sizes added
 * together are kept within NHttpLimits::MaxBodyBytes.
 */
#include "library/cpp/http/io/chunk.h"

#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/io/framing.h"
#include "library/cpp/http/io/limits.h"
#include "util/string/cast.h"

namespace {
    constexpr TStringBuf ChunkFile = "library/cpp/http/io/chunk";

    [[noreturn]] void ThrowNoLine() {
        throw TThrowLocation{ChunkFile, 20} + THttpReadException() << "can not read line from stream";
    }
}  // namespace

TString TChunkedInput::ReadLine() {
    TString line;
    // Each line gets a fresh budget of MaxHeaderBytes.
    ui64 budget = NHttpLimits::MaxHeaderBytes;
    if (ReadHttpLine(Slave_, line, budget) == 0) {
        ThrowNoLine();
    }
    return line;
}

bool TChunkedInput::ReadChunkHeader() {
    // Set only when a chunk's data has run out, so the first size line has no line end before it.
    if (AfterData_) {
        // Chunk data ends with a line end and nothing else.
        const TString end = ReadLine();
        if (!end.empty()) {
            throw TThrowLocation{ChunkFile, 31} + THttpParseException()
                << "malformed http chunk end(" << QuoteEscaped(end) << ")";
        }
        AfterData_ = false;
    }
    const ui64 size = ParseChunkSize(ReadLine().View());
    // Written as a subtraction so the check cannot overflow: with a limit of 100 and Total_ 90, a
    // size of 11 is greater than 10 and throws.
    if (size > NHttpLimits::MaxBodyBytes - Total_) {
        throw TThrowLocation{ChunkFile, 38} + THttpParseException() << "http body too large";
    }
    if (size == 0) {
        // Without a holder the trailers go into a scratch list, so they are still read off the
        // slave.
        THttpHeaderList scratch;
        THttpHeaderList& trailers = Trailers_ ? *Trailers_ : scratch;
        // The message ends with the trailer block's empty line.
        if (!trailers.Load(Slave_, NHttpLimits::MaxHeaderBytes)) {
            ThrowNoLine();
        }
        Finished_ = true;
        return false;
    }
    Total_ += size;
    Left_ = size;
    return true;
}

size_t TChunkedInput::DoRead(void* buf, size_t len) {
    // Left_ 0 means the next chunk header must be read first; a false result there ends the body.
    if (Finished_ || (Left_ == 0 && !ReadChunkHeader())) {
        return 0;
    }
    // Capped at Left_ so the next chunk's framing is never handed out: with Left_ 5 and len 4096,
    // at most 5 bytes are read.
    const size_t read = Slave_->Read(buf, Left_ < len ? static_cast<size_t>(Left_) : len);
    if (read == 0) {
        throw TThrowLocation{ChunkFile, 88} + kexception() << "malformed http chunk";
    }
    Left_ -= read;
    // Marks that the next header call must first consume the chunk's closing line end.
    AfterData_ = Left_ == 0;
    return read;
}

size_t TChunkedInput::DoSkip(size_t len) {
    // A zero-length skip returns early and so never triggers a header read.
    if (len == 0) {
        return 0;
    }
    if (Finished_ || (Left_ == 0 && !ReadChunkHeader())) {
        return 0;
    }
    const size_t skipped = Slave_->Skip(Left_ < len ? static_cast<size_t>(Left_) : len);
    if (skipped == 0) {
        throw TThrowLocation{ChunkFile, 88} + kexception() << "malformed http chunk";
    }
    Left_ -= skipped;
    AfterData_ = Left_ == 0;
    return skipped;
}

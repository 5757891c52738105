#pragma once

// TChunkedInput: the body of a message in the chunked transfer coding, with
// the coding removed.
//
//   THttpHeaderList trailers;
//   TChunkedInput body(&socketInput, &trailers);
//   TString text = body.ReadAll();   // trailers now holds the trailer fields

#include "library/cpp/http/io/headers.h"
#include "util/stream/input.h"

class TChunkedInput: public IInputStream {
public:
    // Neither the slave nor the trailers holder is owned. Without a holder
    // the trailer block is still consumed, so the slave is left at the first
    // byte after the message.
    explicit TChunkedInput(IInputStream* slave, THttpHeaderList* trailers = nullptr) noexcept
        : Slave_(slave), Trailers_(trailers) {}

protected:
    // Failures: a malformed chunk-size line or chunk end, a bare CR in a
    // line, chunk sizes above the body limit, a trailer field that the
    // readers refuse (CheckHeaderField) or a trailer block above the header
    // limit (THttpParseException); the slave ending inside a chunk ("malformed http
    // chunk") or where a line is due, the trailer block's empty line
    // included ("can not read line from stream").
    size_t DoRead(void* buf, size_t len) override;
    size_t DoSkip(size_t len) override;

private:
    // Reads the line end of the chunk before (when one is due) and the next
    // chunk-size line; false after the last chunk and its trailers.
    bool ReadChunkHeader();
    TString ReadLine();

    IInputStream* Slave_;
    THttpHeaderList* Trailers_;
    ui64 Left_ = 0;
    ui64 Total_ = 0;
    bool AfterData_ = false;
    bool Finished_ = false;
};

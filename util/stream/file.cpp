/*
 * Reads go straight to the wrapped file; the constructors open a path read-only and sequential, or
 * take an already open file once it is checked to be open.
 */
#include "util/stream/file.h"

#include <cstdint>

namespace {
    constexpr EOpenMode ReadMode = RdOnly | Seq;

    const TFile& CheckOpen(const TFile& file) {
        if (!file.IsOpen()) {
            throw TThrowLocation("util/stream/file", 25) + TIoException() << "file (" << file.Name() << ") not open";
        }
        return file;
    }
}  // namespace

TUnbufferedFileInput::TUnbufferedFileInput(const char* path) : File_(path, ReadMode) {}

TUnbufferedFileInput::TUnbufferedFileInput(const TString& path) : File_(path, ReadMode) {}

TUnbufferedFileInput::TUnbufferedFileInput(const TFile& file) : File_(CheckOpen(file)) {}

size_t TUnbufferedFileInput::DoRead(void* buf, size_t len) {
    return File_.Read(buf, len);
}

size_t TUnbufferedFileInput::DoSkip(size_t len) {
    if (len < 384) {
        return IInputStream::DoSkip(len);
    }
    const i64 size = File_.Length();
    const i64 pos = File_.Position();
    // The target is clamped to INT64_MAX when len or pos + len would not fit, then to the file
    // length: at 2500 in a 3004-byte file, a 1000-byte skip seeks to 3004 and returns 504.
    const bool overflows = len > static_cast<ui64>(INT64_MAX) || pos > INT64_MAX - static_cast<i64>(len);
    const i64 wanted = overflows ? INT64_MAX : pos + static_cast<i64>(len);
    i64 target = size < wanted ? size : wanted;
    // Past the end already: stay put rather than seek back.
    if (pos >= 0 && target < pos) {
        target = pos;
    }
    return static_cast<size_t>(File_.SeekTo(target) - pos);
}

#pragma once

// Streams over a TString.
//
//   TString text;
//   TStringOutput out(text);
//   out << "a=" << 1;                 // text is "a=1"
//
//   TStringStream ss;                 // writes append, reads start at the front
//   ss << "line\n";
//   TString line = ss.ReadLine();

#include <cstddef>
#include <utility>

#include "util/generic/string.h"
#include "util/stream/input.h"
#include "util/stream/output.h"

// Reads a string the caller keeps alive and unchanged.
class TStringInput: public IZeroCopyInputFastReadTo {
public:
    explicit TStringInput(const TString& text) noexcept : S_(&text) {}

protected:
    size_t DoNext(const void** ptr, size_t len) override;
    // Giving back more than was read is fatal.
    void DoUndo(size_t len) override;

    const TString* S_;
    size_t Pos_ = 0;
};

// Appends every write to a string the caller owns.
class TStringOutput: public IZeroCopyOutput {
public:
    explicit TStringOutput(TString& text) noexcept : S_(&text) {}

    void Reserve(size_t len) { S_->reserve(S_->size() + len); }

protected:
    void DoWrite(const void* buf, size_t len) override;
    void DoWriteChar(char ch) override;
    // Lends the string's spare capacity (growing it when there is none): the
    // string is resized over it, so unfilled bytes must be given back with Undo.
    size_t DoNext(void** ptr) override;
    // Giving back more than the string holds is fatal.
    void DoUndo(size_t len) override;

    TString* S_;
};

namespace NPrivate {
    // Holds the string before the stream bases are built over it.
    struct TEmbedString {
        TString Str_;
    };
}  // namespace NPrivate

// An in-memory stream over its own string: what is written can be read back.
class TStringStream: private NPrivate::TEmbedString, public TStringInput, public TStringOutput {
public:
    TStringStream() : TStringInput(Str_), TStringOutput(Str_) {}
    explicit TStringStream(const TString& text) : TEmbedString{text}, TStringInput(Str_), TStringOutput(Str_) {}

    // The whole string, read part included.
    const TString& Str() const noexcept { return Str_; }
    TString& Str() noexcept { return Str_; }
    // Moves the string out and leaves the stream empty.
    TString Take() {
        TString result = std::move(Str_);
        Pos_ = 0;
        return result;
    }
    void Clear() {
        Str_.Assign("", 0);
        Pos_ = 0;
    }
    void Reserve(size_t len) { Str_.reserve(len); }
    size_t Size() const noexcept { return Str_.size(); }
    bool Empty() const noexcept { return Str_.empty(); }

    using TStringInput::Read;
    using TStringOutput::Write;
};

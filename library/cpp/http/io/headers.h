#pragma once

// HTTP header fields in the order a message carries them.
//
//   THttpHeaderList headers;
//   headers.AddHeader(THttpHeaderField("Content-Type: text/plain"));
//   for (const THttpHeaderField& field : headers) ...

#include <utility>

#include "util/generic/exception.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/generic/vector.h"

class IInputStream;
class THttpHeaderField;

// Reads one line up to "\n" into line, without the "\n" and one "\r" before
// it; returns the bytes consumed, 0 at the end of the stream. Any other CR
// in the line throws THttpParseException (a bare CR). The consumed
// bytes are taken from budget; a line that would exceed it throws
// THttpParseException before more of it is held. An input that can give bytes
// back (IZeroCopyInputFastReadTo) is read a run at a time and keeps what
// follows the line; any other a byte at a time.
size_t ReadHttpLine(IInputStream* input, TString& line, ui64& budget);

// Splits "name: value" at the first ':': the name is the text before it as
// it stands (blanks before the colon stay), the value the text after it
// without surrounding white space. A line without ':' throws
// THttpParseException "can not parse http header(...)" located at `where`.
THttpHeaderField SplitHeaderLine(TStringBuf line, const TThrowLocation& where);

// One header: its name and its value.
class THttpHeaderField {
public:
    THttpHeaderField(TString name, TString value) noexcept : Name_(std::move(name)), Value_(std::move(value)) {}

    // SplitHeaderLine, its failure located in this file.
    explicit THttpHeaderField(TStringBuf line);

    const TString& Name() const noexcept { return Name_; }
    const TString& Value() const noexcept { return Value_; }

    // Name + ": " + Value.
    TString ToString() const;

private:
    TString Name_;
    TString Value_;
};

// The headers of one message in arrival order; a repeated name is a second field.
class THttpHeaderList {
public:
    using TFields = TVector<THttpHeaderField>;
    using const_iterator = TFields::const_iterator;

    THttpHeaderList() = default;

    // Reads a header block up to and including its empty line, or to the end
    // of the stream; lines that begin with a blank or a tab continue the line
    // before. Returns whether the block ended with its empty line. Every field
    // is checked as the readers take it (CheckHeaderField); a field that fails
    // throws THttpParseException. Stream failures pass through; the fields
    // read so far stay. With a byte budget, a block longer than it (line ends
    // included) throws THttpParseException.
    explicit THttpHeaderList(IInputStream* input, ui64 maxBytes = ~ui64(0)) { Load(input, maxBytes); }
    bool Load(IInputStream* input, ui64 maxBytes = ~ui64(0));

    // Appends a field at the end.
    void AddHeader(THttpHeaderField field) { Fields_.push_back(std::move(field)); }

    size_t Count() const noexcept { return Fields_.size(); }
    bool Empty() const noexcept { return Fields_.empty(); }
    const_iterator begin() const noexcept { return Fields_.begin(); }
    const_iterator end() const noexcept { return Fields_.end(); }
    const THttpHeaderField& operator[](size_t index) const noexcept { return Fields_[index]; }

private:
    TFields Fields_;
};

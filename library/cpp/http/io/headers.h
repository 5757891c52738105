#pragma once

// HTTP header fields in the order a message carries them.
//
//   THttpHeaderList headers;
//   headers.AddHeader(THttpHeaderField("Content-Type", "text/plain"));
//   for (const THttpHeaderField& field : headers) ...

#include <utility>

#include "util/generic/string.h"
#include "util/generic/vector.h"

// One header: its name and its value.
class THttpHeaderField {
public:
    THttpHeaderField(TString name, TString value) noexcept : Name_(std::move(name)), Value_(std::move(value)) {}

    const TString& Name() const noexcept { return Name_; }
    const TString& Value() const noexcept { return Value_; }

private:
    TString Name_;
    TString Value_;
};

// The headers of one message in arrival order; a repeated name is a second field.
class THttpHeaderList {
public:
    using TFields = TVector<THttpHeaderField>;
    using const_iterator = TFields::const_iterator;

    // Appends a field at the end.
    void AddHeader(THttpHeaderField field) { Fields_.push_back(std::move(field)); }

    size_t Count() const noexcept { return Fields_.size(); }
    bool Empty() const noexcept { return Fields_.empty(); }
    const_iterator begin() const noexcept { return Fields_.begin(); }
    const_iterator end() const noexcept { return Fields_.end(); }

private:
    TFields Fields_;
};

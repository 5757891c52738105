#pragma once

// TBasicStringBuf: a non-owning (pointer, length) view of characters.
//
//   TStringBuf name("gitlab");
//   if (name.StartsWith("git")) ...

#include <string>
#include <string_view>

#include "util/system/types.h"

template <typename TChar>
class TBasicStringBuf: public std::basic_string_view<TChar> {
    using TBase = std::basic_string_view<TChar>;

public:
    using TBase::TBase;

    constexpr TBasicStringBuf() noexcept = default;
    constexpr TBasicStringBuf(TBase view) noexcept : TBase(view) {}
    // A null C string is an empty view.
    constexpr TBasicStringBuf(const TChar* str) noexcept : TBase(str ? TBase(str) : TBase()) {}
    TBasicStringBuf(const std::basic_string<TChar>& str) noexcept : TBase(str) {}
    constexpr TBasicStringBuf(const TChar* begin, const TChar* end) noexcept
        : TBase(begin, static_cast<size_t>(end - begin)) {}

    // A view again, not a std::basic_string_view; throws std::out_of_range
    // when pos is past the end.
    constexpr TBasicStringBuf substr(size_t pos = 0, size_t len = TBase::npos) const { return TBase::substr(pos, len); }

    constexpr bool StartsWith(TBase prefix) const noexcept { return this->substr(0, prefix.size()) == prefix; }
    constexpr bool EndsWith(TBase suffix) const noexcept {
        return this->size() >= suffix.size() && this->substr(this->size() - suffix.size()) == suffix;
    }
    constexpr bool Contains(TBase text) const noexcept { return this->find(text) != TBase::npos; }
    // Part of the view after `pos`; an empty view when pos is past the end.
    constexpr TBasicStringBuf Tail(size_t pos) const noexcept {
        return pos < this->size() ? TBasicStringBuf(this->data() + pos, this->size() - pos) : TBasicStringBuf();
    }
    constexpr TBasicStringBuf Head(size_t len) const noexcept {
        return TBasicStringBuf(this->data(), len < this->size() ? len : this->size());
    }
};

using TStringBuf = TBasicStringBuf<char>;

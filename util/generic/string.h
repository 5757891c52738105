#pragma once

// TString: the copy-on-write byte string of the whole system.
//
//   TString a = "token";
//   TString b = a;      // shares a's block: one atomic increment
//   b.append("s");      // b gets a block of its own; a is unchanged
//
// A string is one pointer to a shared block {reference count, characters}.
// Every empty string made by a constructor points at one static block that is
// never counted, written or freed. A string may also be empty while owning a
// block of its own, so emptiness is a matter of length only.

#include <atomic>
#include <cstring>
#include <iosfwd>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/generic/strbuf.h"
#include "util/system/types.h"

template <typename TChar>
class TBasicString {
public:
    using TStorage = std::basic_string<TChar>;
    using TView = TBasicStringBuf<TChar>;
    using value_type = TChar;
    using size_type = size_t;
    using const_iterator = const TChar*;
    static constexpr size_t npos = TView::npos;

    // The shared block. Its bytes are always followed by a NUL.
    struct TBlock {
        std::atomic<i64> Refs;
        TStorage Data;
    };

    // Construction: every empty result points at the static empty block.
    TBasicString() noexcept : Block_(EmptyBlock()) {}
    TBasicString(const TChar* str) : TBasicString(str, str ? std::char_traits<TChar>::length(str) : 0) {}
    TBasicString(const TChar* data, size_t len) : Block_(len ? NewBlock(data, len) : EmptyBlock()) {}
    TBasicString(const TChar* begin, const TChar* end) : TBasicString(begin, static_cast<size_t>(end - begin)) {}
    explicit TBasicString(TView view) : TBasicString(view.data(), view.size()) {}
    TBasicString(size_t count, TChar ch) : Block_(count ? NewBlock(TStorage(count, ch)) : EmptyBlock()) {}
    TBasicString(const TBasicString& other) noexcept : Block_(other.Block_) { Ref(Block_); }
    TBasicString(TBasicString&& other) noexcept : Block_(std::exchange(other.Block_, EmptyBlock())) {}
    ~TBasicString() { ReleaseBlock(Block_); }

    TBasicString& operator=(const TBasicString& other) noexcept {
        TBasicString copy(other);
        Swap(copy);
        return *this;
    }
    TBasicString& operator=(TBasicString&& other) noexcept {
        TBasicString moved(std::move(other));
        Swap(moved);
        return *this;
    }
    TBasicString& operator=(const TChar* str) { return Assign(str, str ? std::char_traits<TChar>::length(str) : 0); }
    TBasicString& operator=(TView view) { return Assign(view.data(), view.size()); }

    void Swap(TBasicString& other) noexcept { std::swap(Block_, other.Block_); }

    // Reading: never detaches.
    const TChar* data() const noexcept { return Block_->Data.data(); }
    const TChar* c_str() const noexcept { return Block_->Data.c_str(); }
    size_t size() const noexcept { return Block_->Data.size(); }
    size_t length() const noexcept { return size(); }
    size_t capacity() const noexcept { return Block_->Data.capacity(); }
    bool empty() const noexcept { return size() == 0; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size(); }
    const TChar& operator[](size_t pos) const noexcept { return data()[pos]; }
    const TChar& back() const noexcept { return data()[size() - 1]; }
    operator TView() const noexcept { return TView(data(), size()); }
    TView View() const noexcept { return TView(data(), size()); }
    // The number of strings sharing this block; 0 for the static empty block.
    i64 RefCount() const noexcept { return Block_->Refs.load(std::memory_order_relaxed); }

    size_t find(TView text, size_t pos = 0) const noexcept { return View().find(text, pos); }
    size_t find(TChar ch, size_t pos = 0) const noexcept { return View().find(ch, pos); }
    size_t rfind(TChar ch, size_t pos = npos) const noexcept { return View().rfind(ch, pos); }
    bool StartsWith(TView prefix) const noexcept { return View().StartsWith(prefix); }
    bool EndsWith(TView suffix) const noexcept { return View().EndsWith(suffix); }
    bool Contains(TView text) const noexcept { return View().Contains(text); }
    TBasicString substr(size_t pos, size_t len = npos) const {
        TView view = View();
        pos = pos < view.size() ? pos : view.size();
        return TBasicString(view.substr(pos, len));
    }

    // Mutation: each operation first makes this string the sole owner of its block.

    // Gives the string a private copy of its bytes, whatever its count.
    void Unshare() {
        TBlock* fresh = NewBlock(Block_->Data.data(), Block_->Data.size());
        ReleaseBlock(std::exchange(Block_, fresh));
    }

    // Replaces the bytes. The source may lie inside this string's own bytes.
    TBasicString& Assign(const TChar* data, size_t len) {
        if (IsUnique(Block_)) {
            Block_->Data.assign(data, len);
        } else {
            TBlock* fresh = len ? NewBlock(data, len) : EmptyBlock();
            ReleaseBlock(std::exchange(Block_, fresh));
        }
        return *this;
    }
    TBasicString& assign(TView view) { return Assign(view.data(), view.size()); }

    TBasicString& append(const TChar* data, size_t len) {
        Mutable().append(data, len);
        return *this;
    }
    TBasicString& append(TView view) { return append(view.data(), view.size()); }
    TBasicString& append(size_t count, TChar ch) {
        Mutable().append(count, ch);
        return *this;
    }
    TBasicString& push_back(TChar ch) {
        Mutable().push_back(ch);
        return *this;
    }
    TBasicString& operator+=(TView view) { return append(view); }
    TBasicString& operator+=(const TChar* str) { return append(TView(str)); }
    TBasicString& operator+=(TChar ch) { return push_back(ch); }
    void reserve(size_t len) { Mutable().reserve(len); }
    void resize(size_t len, TChar ch = TChar()) { Mutable().resize(len, ch); }
    void clear() { Mutable().clear(); }
    TChar& operator[](size_t pos) { return Mutable()[pos]; }
    // Writable bytes; detaches first.
    TChar* Detach() { return Mutable().data(); }

    // ASCII lower-casing; copies a shared string only when a byte really changes.
    // Returns whether any byte changed.
    bool ToLowerInPlace() {
        const size_t len = size();
        bool changed = false;
        const TChar* bytes = data();
        for (size_t i = 0; i < len; ++i) {
            const TChar lower = AsciiToLower(bytes[i]);
            if (lower != bytes[i]) {
                if (!changed) {
                    TChar* writable = Detach();
                    bytes = writable;
                    changed = true;
                }
                const_cast<TChar*>(bytes)[i] = lower;
            }
        }
        return changed;
    }

    // Drops one reference to a block: frees it when it was the last one.
    static void ReleaseBlock(TBlock* block) noexcept {
        if (!block || block == EmptyBlock()) {
            return;
        }
        // Only the sole owner can observe a count of 1, so no atomic step is needed.
        if (block->Refs.load(std::memory_order_acquire) == 1 ||
            block->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete block;
        }
    }

private:
#if defined(__clang__)
    // clang cannot evaluate libstdc++'s empty std::string at compile time,
    // so there the block is made on first use, before any string can see it.
    static TBlock* EmptyBlock() noexcept {
        static TBlock block{{0}, {}};
        return &block;
    }
#else
    static TBlock* EmptyBlock() noexcept { return const_cast<TBlock*>(&EmptyBlock_); }
#endif
    static TBlock* NewBlock(const TChar* data, size_t len) { return new TBlock{{1}, TStorage(data, len)}; }
    static TBlock* NewBlock(TStorage&& storage) { return new TBlock{{1}, std::move(storage)}; }
    static void Ref(TBlock* block) noexcept {
        if (block != EmptyBlock()) {
            block->Refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    static bool IsUnique(const TBlock* block) noexcept {
        return block && block != EmptyBlock() && block->Refs.load(std::memory_order_acquire) == 1;
    }
    static TChar AsciiToLower(TChar ch) noexcept {
        return (ch >= 'A' && ch <= 'Z') ? static_cast<TChar>(ch - 'A' + 'a') : ch;
    }

    TStorage& Mutable() {
        if (!IsUnique(Block_)) {
            Unshare();
        }
        return Block_->Data;
    }

    template <typename T>
    friend TBasicString<T> ConcatParts(std::initializer_list<TBasicStringBuf<T>> parts);

#if !defined(__clang__)
    static constinit inline const TBlock EmptyBlock_{{0}, {}};
#endif

    TBlock* Block_;
};

using TString = TBasicString<char>;

// Builds a new string from the parts with a single allocation of the total length.
template <typename TChar>
TBasicString<TChar> ConcatParts(std::initializer_list<TBasicStringBuf<TChar>> parts) {
    size_t total = 0;
    for (const auto& part : parts) {
        total += part.size();
    }
    TBasicString<TChar> result;
    if (total == 0) {
        return result;
    }
    typename TBasicString<TChar>::TStorage storage;
    storage.resize(total);
    TChar* out = storage.data();
    for (const auto& part : parts) {
        if (!part.empty()) {
            std::char_traits<TChar>::move(out, part.data(), part.size());
        }
        out += part.size();
    }
    result.Block_ = TBasicString<TChar>::NewBlock(std::move(storage));
    return result;
}

template <typename TChar>
TBasicString<TChar> operator+(const TBasicString<TChar>& left, const TChar* right) {
    return ConcatParts<TChar>({left.View(), TBasicStringBuf<TChar>(right)});
}

template <typename TChar>
TBasicString<TChar> operator+(const TBasicString<TChar>& left, TBasicStringBuf<TChar> right) {
    return ConcatParts<TChar>({left.View(), right});
}

template <typename TChar>
TBasicString<TChar> operator+(const TBasicString<TChar>& left, const TBasicString<TChar>& right) {
    return ConcatParts<TChar>({left.View(), right.View()});
}

template <typename TChar>
TBasicString<TChar> operator+(TBasicStringBuf<TChar> left, const TBasicString<TChar>& right) {
    return ConcatParts<TChar>({left, right.View()});
}

template <typename TChar>
TBasicString<TChar> operator+(const TChar* left, const TBasicString<TChar>& right) {
    return ConcatParts<TChar>({TBasicStringBuf<TChar>(left), right.View()});
}

// The left operand's block moves into the result; the operand is left empty.
template <typename TChar>
TBasicString<TChar> operator+(TBasicString<TChar>&& left, const TBasicString<TChar>& right) {
    left.append(right.View());
    return TBasicString<TChar>(std::move(left));
}

template <typename TChar>
TBasicString<TChar> operator+(TBasicString<TChar>&& left, const TChar* right) {
    left.append(TBasicStringBuf<TChar>(right));
    return TBasicString<TChar>(std::move(left));
}

template <typename TChar>
TBasicString<TChar> operator+(TBasicString<TChar>&& left, TBasicStringBuf<TChar> right) {
    left.append(right);
    return TBasicString<TChar>(std::move(left));
}

template <typename TChar>
TBasicString<TChar> ConcatThree(const TBasicString<TChar>& first, const TChar* middle, size_t middleLen,
                                const TBasicString<TChar>& last) {
    return ConcatParts<TChar>({first.View(), TBasicStringBuf<TChar>(middle, middleLen), last.View()});
}

// "a", "", "b" joined with "," gives "a,,b"; an empty range gives the empty string.
template <typename TIter>
TString JoinStringRange(TIter begin, TIter end, TStringBuf separator) {
    TString result;
    if (begin == end) {
        return result;
    }
    size_t total = 0;
    size_t count = 0;
    for (TIter it = begin; it != end; ++it, ++count) {
        total += TStringBuf(*it).size();
    }
    total += (count - 1) * separator.size();
    if (total > 0) {
        result.reserve(total);
    }
    result.append(TStringBuf(*begin));
    for (TIter it = std::next(begin); it != end; ++it) {
        result.append(separator);
        result.append(TStringBuf(*it));
    }
    return result;
}

template <typename TChar>
bool operator==(const TBasicString<TChar>& a, const TBasicString<TChar>& b) noexcept {
    return a.View() == b.View();
}
template <typename TChar>
bool operator==(const TBasicString<TChar>& a, TBasicStringBuf<TChar> b) noexcept {
    return a.View() == b;
}
template <typename TChar>
bool operator==(const TBasicString<TChar>& a, const TChar* b) noexcept {
    return a.View() == TBasicStringBuf<TChar>(b);
}
template <typename TChar>
auto operator<=>(const TBasicString<TChar>& a, const TBasicString<TChar>& b) noexcept {
    return a.View() <=> b.View();
}

// At most `count` characters of `str` from `pos`, in a new block. A position
// past the end throws std::out_of_range "string_view::substr"; substr, by
// contrast, clamps it.
inline TString SubString(const TString& str, size_t pos, size_t count) {
    if (pos > str.size()) {
        throw std::out_of_range("string_view::substr");
    }
    const size_t left = str.size() - pos;
    return TString(str.data() + pos, count < left ? count : left);
}

inline size_t StdStringSize(const std::string& str) noexcept {
    return str.size();
}

// For test frameworks and std streams.
template <typename TChar, typename TTraits>
std::basic_ostream<TChar, TTraits>& operator<<(std::basic_ostream<TChar, TTraits>& out, const TBasicString<TChar>& s) {
    return out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

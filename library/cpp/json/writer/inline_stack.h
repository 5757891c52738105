#pragma once

// A stack whose first N items live in place, so that shallow nesting
// allocates nothing; deeper, the items move to the heap.

#include <algorithm>
#include <array>
#include <cstddef>

#include "util/generic/vector.h"

namespace NJsonPrivate {
    template <class T, size_t N>
    class TInlineStack {
    public:
        TInlineStack() = default;
        TInlineStack(const TInlineStack&) = delete;
        TInlineStack& operator=(const TInlineStack&) = delete;

        bool Empty() const noexcept { return Size_ == 0; }
        T Back() const noexcept { return Data_[Size_ - 1]; }
        void Push(T item) {
            if (Size_ == Capacity_) [[unlikely]] {
                Grow();
            }
            Data_[Size_++] = item;
        }
        void Pop() noexcept { --Size_; }

    private:
        void Grow() {
            TVector<T> deeper(Capacity_ * 2);
            std::copy(Data_, Data_ + Size_, deeper.begin());
            Deep_.swap(deeper);
            Data_ = Deep_.data();
            Capacity_ = Deep_.size();
        }

        std::array<T, N> Shallow_;
        TVector<T> Deep_;  // once deeper than Shallow_ holds
        T* Data_ = Shallow_.data();
        size_t Size_ = 0;
        size_t Capacity_ = N;
    };
}  // namespace NJsonPrivate

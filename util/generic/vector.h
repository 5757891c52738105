#pragma once

// TVector: the vector of the foundation library.

#include <vector>

template <typename T, typename TAlloc = std::allocator<T>>
using TVector = std::vector<T, TAlloc>;

// Throws std::length_error "vector": a vector was asked to grow past its
// maximum size.
[[noreturn]] void ThrowVectorLengthError();

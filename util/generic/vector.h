#pragma once

// TVector: the vector of the foundation library.

#include <vector>

template <typename T, typename TAlloc = std::allocator<T>>
using TVector = std::vector<T, TAlloc>;

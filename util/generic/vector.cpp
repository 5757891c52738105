/*
 * Defines the out-of-line throw of std::length_error with text "vector".
 */
#include "util/generic/vector.h"

#include <stdexcept>

void ThrowVectorLengthError() {
    throw std::length_error("vector");
}

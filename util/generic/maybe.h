#pragma once

// TMaybe: an optional value.

#include <optional>

template <typename T>
using TMaybe = std::optional<T>;

inline constexpr std::nullopt_t Nothing() noexcept {
    return std::nullopt;
}

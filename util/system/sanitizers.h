#pragma once

// VESKLER_ADDRESS_SANITIZER is defined in builds instrumented with
// AddressSanitizer, by gcc (__SANITIZE_ADDRESS__) or by clang, which only
// tells it through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define VESKLER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESKLER_ADDRESS_SANITIZER 1
#endif
#endif

#pragma once

// VESKLER_ADDRESS_SANITIZER and VESKLER_THREAD_SANITIZER are defined in builds
// instrumented with AddressSanitizer or ThreadSanitizer, by gcc
// (__SANITIZE_ADDRESS__, __SANITIZE_THREAD__) or by clang, which only tells it
// through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define VESKLER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESKLER_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VESKLER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESKLER_THREAD_SANITIZER 1
#endif
#endif

// Which sanitizer this build runs under, for the few places whose behaviour
// a sanitizer's runtime or model cannot follow. GCC says so with
// __SANITIZE_*__, clang with __has_feature.
#pragma once

#if defined(__has_feature)
#define BREPL_HAS_FEATURE(x) __has_feature(x)
#else
#define BREPL_HAS_FEATURE(x) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || BREPL_HAS_FEATURE(address_sanitizer)
inline constexpr bool BUILT_WITH_ADDRESS_SANITIZER = true;
#else
inline constexpr bool BUILT_WITH_ADDRESS_SANITIZER = false;
#endif

#if defined(__SANITIZE_THREAD__) || BREPL_HAS_FEATURE(thread_sanitizer)
inline constexpr bool BUILT_WITH_THREAD_SANITIZER = true;
#else
inline constexpr bool BUILT_WITH_THREAD_SANITIZER = false;
#endif

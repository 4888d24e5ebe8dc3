// Whether a test is built with AddressSanitizer: g++ says so with __SANITIZE_ADDRESS__, clang only through
// __has_feature. Tests that must make room for it, or step aside, test QUARVEL_TEST_ASAN.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QUARVEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARVEL_TEST_ASAN 1
#endif
#endif

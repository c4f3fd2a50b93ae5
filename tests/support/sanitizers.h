#pragma once
// Which sanitizers this test binary runs under, for the few tests that cannot
// run beside them. GCC defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__;
// clang answers through __has_feature instead.

#if defined(__SANITIZE_ADDRESS__)
#define QUARN_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_TEST_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QUARN_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARN_TEST_THREAD_SANITIZER 1
#endif
#endif

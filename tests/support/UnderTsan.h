// TAVO_TEST_UNDER_TSAN is defined in a ThreadSanitizer build, whose runtime
// defines the allocation operators itself: tests that replace them go
// without there.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVO_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(TAVO_TEST_UNDER_TSAN)
#define TAVO_TEST_UNDER_TSAN 1
#endif

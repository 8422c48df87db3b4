// PCX_TEST_SANITIZED where the sanitizers own the allocator and the C++
// runtime, which the tests of the allocator and of the runtime leave alone.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PCX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PCX_TEST_SANITIZED 1
#endif
#endif

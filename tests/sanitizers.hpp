// Whether this test program runs under AddressSanitizer or ThreadSanitizer,
// whose own memory (shadow, quarantine) and needs (a /proc of their own
// process) some tests must leave out of what they measure or make.
#ifndef SEALFORGE_TESTS_SANITIZERS_HPP
#define SEALFORGE_TESTS_SANITIZERS_HPP

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

#endif

// An allocator that fails on request, for the tests of what the driver does
// when memory runs out. It replaces malloc, calloc, realloc and free of the
// test executable (operator new comes through malloc) and forwards to glibc.
// Sanitizer builds bring their own allocator, so there it is left out and the
// tests that need it skip.
#pragma once

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SN_NOMEM_AVAILABLE 0
#else
#define SN_NOMEM_AVAILABLE 1
#endif

namespace sntest::nomem {

// While armed: the allocation that brings `countdown` to 0 fails (malloc,
// calloc, realloc alike), every realloc fails when `failRealloc` is set, and
// `live` counts allocations minus frees.
inline std::atomic<bool> armed{false};
inline std::atomic<long> countdown{0};
inline std::atomic<bool> failRealloc{false};
inline std::atomic<long> live{0};

inline bool FailNow() {
    return armed.load() && countdown.fetch_sub(1) == 1;
}

} // namespace sntest::nomem

#if SN_NOMEM_AVAILABLE
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);

void *malloc(std::size_t n) {
    if (sntest::nomem::FailNow()) {
        return nullptr;
    }
    void *p = __libc_malloc(n);
    if (p != nullptr && sntest::nomem::armed.load()) {
        ++sntest::nomem::live;
    }
    return p;
}

void *calloc(std::size_t n, std::size_t size) {
    if (sntest::nomem::FailNow()) {
        return nullptr;
    }
    void *p = __libc_calloc(n, size);
    if (p != nullptr && sntest::nomem::armed.load()) {
        ++sntest::nomem::live;
    }
    return p;
}

void *realloc(void *old, std::size_t n) {
    if (sntest::nomem::armed.load() && sntest::nomem::failRealloc.load()) {
        return nullptr;
    }
    if (sntest::nomem::FailNow()) {
        return nullptr;
    }
    void *p = __libc_realloc(old, n);
    if (p != nullptr && old == nullptr && sntest::nomem::armed.load()) {
        ++sntest::nomem::live;
    }
    return p;
}

void free(void *p) {
    if (p != nullptr && sntest::nomem::armed.load()) {
        --sntest::nomem::live;
    }
    __libc_free(p);
}
}
#endif

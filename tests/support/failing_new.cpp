/*
 * Makes a chosen allocation throw by replacing the global operator new, both forms of which go
 * through Allocate. FailLargeAllocation arms shared atomic state, and StopFailingAllocations
 * disarms it and returns the count.
 */
#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if !defined(PCX_TEST_SANITIZED)
namespace {

std::atomic<std::size_t> failAt{0};
std::atomic<std::size_t> largeFrom{0};
std::atomic<std::size_t> seen{0};

void* Allocate(std::size_t n) {
    const std::size_t at = failAt.load(std::memory_order_relaxed);
    // Requests below the threshold are not counted. With at = 3, the third large one sees 2 + 1
    // and throws; later ones pass.
    if (at != 0 && n >= largeFrom.load(std::memory_order_relaxed) && seen.fetch_add(1) + 1 == at) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace pcxtest {

void FailLargeAllocation(std::size_t nth, std::size_t bytes) {
#if !defined(PCX_TEST_SANITIZED)
    // Zero first, nth last: armed earlier, allocations could be counted against the old threshold.
    failAt = 0;
    seen = 0;
    largeFrom = bytes;
    failAt = nth;
#else
    (void)nth;
    (void)bytes;
#endif
}

std::size_t StopFailingAllocations() {
#if !defined(PCX_TEST_SANITIZED)
    failAt = 0;
    return seen.load();
#else
    return 0;
#endif
}

}  // namespace pcxtest

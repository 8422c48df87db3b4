// Allocations made to fail, for the tests of running out of memory: a
// program linked with pcx_failingnew has its global operator new replaced.
// Under the sanitizers the replacement would fight their own allocator, so
// there it is left out and PCX_TEST_SANITIZED says so.
#pragma once

#include <cstddef>

#include "sanitized.h"

namespace pcxtest {

// From now on, the nth allocation of at least `bytes`, on any thread,
// throws std::bad_alloc; n = 0: none fails.
void FailLargeAllocation(std::size_t nth, std::size_t bytes);

// Ends that: how many allocations of at least `bytes` were made meanwhile.
std::size_t StopFailingAllocations();

}  // namespace pcxtest

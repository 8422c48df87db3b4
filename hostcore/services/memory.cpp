// Memory blocks by handle. The decoder takes and returns a window of the same
// size for every row: the block freed last keeps its slot and its memory, and
// an allocation of its size takes both back at once. Other freed blocks wait
// in a small pool keyed by size, so the next allocation of that size costs no
// malloc. Under AddressSanitizer both are off, so that a use after free in a
// caller is still caught.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hostcore/status.h"
#include "internal.h"
#include "state.h"

#if defined(__SANITIZE_ADDRESS__)
#define HOSTCORE_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTCORE_POOL 0
#endif
#endif
#ifndef HOSTCORE_POOL
#define HOSTCORE_POOL 1
#endif

namespace hostcore {
namespace {

using hosttest::Op;

constexpr std::size_t MaxBlocks = 0xFFFF;  // the low half of a handle
constexpr std::size_t PoolBytes = 8u << 20;
// Few sizes are live at once; a short list searched from its newest entry
// finds the decoder's window in a step or two.
constexpr std::size_t PoolEntries = 32;
constexpr std::size_t NoSlot = ~std::size_t{0};

struct Pooled {
    std::uint8_t* address;
    std::uint32_t size;
};

struct Block {
    std::uint8_t* address = nullptr;
    std::uint32_t size = 0;
    std::uint16_t tag = 0;
    std::uint16_t generation = 0;
    std::uint32_t locks = 0;
    bool live = false;
};

struct Blocks {
    std::vector<Block> table;
    std::size_t slots = 0;  // table.size(), kept for the lookup of every call
    std::vector<std::size_t> freeSlots;
    std::uint32_t liveCount = 0;
    Pooled pool[PoolEntries] = {};
    std::size_t pooled = 0;
    std::size_t pooledBytes = 0;
    // The slot of the block freed last, its memory still in it; NoSlot when
    // there is none. Its slot is not among freeSlots.
    std::size_t parked = NoSlot;
};

// Constant-initialised: reaching it costs no guard, on every call.
constinit Blocks blocksState;
Blocks& State() { return blocksState; }

std::uint8_t* Take(std::uint32_t size) {
    Blocks& s = State();
    if (HOSTCORE_POOL) {
        for (std::size_t i = s.pooled; i-- > 0;) {
            if (s.pool[i].size != size) continue;
            std::uint8_t* p = s.pool[i].address;
            if (i != --s.pooled) s.pool[i] = s.pool[s.pooled];
            s.pooledBytes -= size;
            return p;
        }
    }
    // A block of 0 bytes still has an address of its own.
    return static_cast<std::uint8_t*>(std::malloc(std::max<std::uint32_t>(size, 1)));
}

void Give(std::uint8_t* p, std::uint32_t size) {
    Blocks& s = State();
    if (HOSTCORE_POOL && s.pooled < PoolEntries && s.pooledBytes + size <= PoolBytes) {
        s.pool[s.pooled++] = {p, size};
        s.pooledBytes += size;
        return;
    }
    std::free(p);
}

// Most fills are a decoder's short runs: a call into memset would cost more
// than the stores, so 1 to 16 bytes are written here, in overlapping words
// (the shortest first: a bilevel page's runs are of a byte or two).
[[gnu::always_inline]] inline void ShortFill(std::uint8_t* to, std::uint32_t count, std::uint8_t value) {
    if (count < 4) {
        to[0] = value;
        to[count / 2] = value;
        to[count - 1] = value;
    } else if (count < 8) {
        const std::uint32_t word = 0x01010101u * value;
        std::memcpy(to, &word, 4);
        std::memcpy(to + count - 4, &word, 4);
    } else {
        const std::uint64_t word = 0x0101010101010101ull * value;
        std::memcpy(to, &word, 8);
        std::memcpy(to + count - 8, &word, 8);
    }
}

// A run of a PCX file is at most 63 bytes: the longer runs of a decoder's
// fills are 17 to 64 bytes, two or four overlapping stores of 16.
constexpr std::uint32_t LongestRunFill = 64;

// 17 to 64 bytes.
[[gnu::always_inline]] inline void LongFill(std::uint8_t* to, std::uint32_t count, std::uint8_t value) {
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + count - 16), v);
    if (count > 32) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + count - 32), v);
    }
#else
    std::memset(to, value, count);
#endif
}

inline void Fill(std::uint8_t* to, std::uint16_t count, std::uint8_t value) {
    if (count > LongestRunFill)
        std::memset(to, value, count);
    else if (count > 16)
        LongFill(to, count, value);
    else if (count > 0)
        ShortFill(to, count, value);
}

inline void FillChecked(void* destination, std::uint16_t count, std::uint8_t value) {
    if (count == 0) return;
    if (destination == nullptr) {
        detail::NoteMisuse();
        return;
    }
    Fill(static_cast<std::uint8_t*>(destination), count, value);
}

[[gnu::noinline, gnu::cold]] void FillWatched(void* destination, std::uint16_t count,
                                              std::uint8_t value) {
    (void)detail::Accounted(Op::FillMem, nullptr, [&] {
        FillChecked(destination, count, value);
        return Status{0};
    }, destination, count, value);
}

// On the way of every call that names one: kept inline, one compare for the
// index (slot 0, handle 0, wraps past the end).
[[gnu::always_inline]] inline Block* Find(HostMem handle) {
    Blocks& s = State();
    const std::size_t slot = (handle & 0xFFFFu) - std::size_t{1};
    if (slot >= s.slots) return nullptr;
    Block& b = s.table[slot];
    if (!b.live || b.generation != (handle >> 16)) return nullptr;
    return &b;
}

// The row window's allocation: the parked block is of its size, and comes
// back zeroed under a new handle.
[[gnu::always_inline]] inline bool AllocParked(std::uint16_t tag, std::uint32_t size, HostMem* handle) {
    Blocks& s = State();
    if (s.parked == NoSlot || handle == nullptr) return false;
    const std::size_t index = s.parked;
    Block& b = s.table[index];
    if (b.size != size) return false;
    s.parked = NoSlot;
    std::memset(b.address, 0, size);
    b.tag = tag;
    b.live = true;
    ++s.liveCount;
    *handle = static_cast<HostMem>(static_cast<std::uint32_t>(b.generation) << 16 |
                                   static_cast<std::uint32_t>(index + 1));
    return true;
}

// The parked block's memory goes to the pool and its slot among the free
// ones, as if it had been released just now: slots are then taken in the
// same order as without parking, and so are the handles.
void UnparkNow(Blocks& s) {
    Block& b = s.table[s.parked];
    Give(b.address, b.size);
    b.address = nullptr;
    s.freeSlots.push_back(s.parked);
    s.parked = NoSlot;
}

inline void Unpark(Blocks& s) {
    if (s.parked != NoSlot) UnparkNow(s);
}

Status Alloc(std::uint16_t tag, std::uint32_t size, HostMem* handle) {
    if (handle == nullptr) return StatusBadArgument;
    if (size > HostMaxTransfer) return StatusTooLarge;
    if (AllocParked(tag, size, handle)) return 0;
    Blocks& s = State();
    Unpark(s);
    if (s.freeSlots.empty() && s.table.size() >= MaxBlocks) return StatusTooManyBlocks;
    std::uint8_t* address = Take(size);
    if (address == nullptr) return StatusOutOfMemory;
    std::size_t index = 0;
    if (!s.freeSlots.empty()) {
        index = s.freeSlots.back();
        s.freeSlots.pop_back();
    } else {
        index = s.table.size();
        s.table.emplace_back();
        s.slots = s.table.size();
    }
    // New blocks are zeroed: what a caller reads before writing is then the
    // same on every run.
    std::memset(address, 0, size);
    Block& b = s.table[index];
    b.address = address;
    b.size = size;
    b.tag = tag;
    b.locks = 0;
    b.live = true;
    ++s.liveCount;
    *handle = static_cast<HostMem>(static_cast<std::uint32_t>(b.generation) << 16 |
                                   static_cast<std::uint32_t>(index + 1));
    return 0;
}

void Release(Block& b) {
    Blocks& s = State();
    b.live = false;
    b.locks = 0;
    ++b.generation;
    --s.liveCount;
    const auto index = static_cast<std::size_t>(&b - s.table.data());
    if (HOSTCORE_POOL) {
        Unpark(s);
        s.parked = index;
        return;
    }
    Give(b.address, b.size);
    b.address = nullptr;
    s.freeSlots.push_back(index);
}

Status Free(HostMem handle) {
    Block* b = Find(handle);
    if (b == nullptr) {
        detail::NoteMisuse();
        return StatusBadHandle;
    }
    // Freeing it would leave the caller's address dangling: keep the block.
    if (b->locks > 0) {
        detail::NoteMisuse();
        return StatusBlockLocked;
    }
    Release(*b);
    return 0;
}

}  // namespace

namespace detail {

std::uint32_t LiveBlockCount() { return State().liveCount; }

std::uint32_t LiveBlockCount(std::uint16_t tag) {
    std::uint32_t n = 0;
    for (const Block& b : State().table)
        if (b.live && b.tag == tag) ++n;
    return n;
}

std::uint32_t LockedBlockCount() {
    std::uint32_t n = 0;
    for (const Block& b : State().table)
        if (b.live && b.locks > 0) ++n;
    return n;
}

void ResetBlocks() {
    for (Block& b : State().table)
        if (b.live) Release(b);
    Unpark(State());
}

}  // namespace detail

namespace internal {

Status AllocBlock(std::uint16_t tag, std::uint32_t size, HostMem* handle) {
    return Alloc(tag, size, handle);
}

void* BlockAddress(HostMem handle, std::uint32_t* size) {
    Block* b = Find(handle);
    if (b == nullptr) return nullptr;
    if (size != nullptr) *size = b->size;
    return b->address;
}

Status FreeBlock(HostMem handle) {
    Block* b = Find(handle);
    if (b == nullptr) return StatusBadHandle;
    if (b->locks > 0) return StatusBlockLocked;
    Release(*b);
    return 0;
}

}  // namespace internal
}  // namespace hostcore

using hostcore::detail::Accounted;
using hostcore::detail::DoneLean;
using hosttest::Op;

namespace {

[[gnu::noinline]] Status AllocAccounted(std::uint16_t tag, std::uint32_t size, HostMem* handle) {
    return Accounted(Op::AllocMem, nullptr, [&] { return hostcore::Alloc(tag, size, handle); },
                     tag, size, handle);
}

[[gnu::noinline]] void* LockAccounted(HostMem handle) {
    void* address = nullptr;
    (void)Accounted(Op::LockMem, nullptr, [&]() -> hostcore::detail::WithValue {
        hostcore::Block* b = hostcore::Find(handle);
        if (b == nullptr) {
            hostcore::detail::NoteMisuse();
            return {hostcore::StatusBadHandle, 0};
        }
        ++b->locks;
        address = b->address;
        return {0, address != nullptr ? 1 : 0};
    }, handle);
    return address;
}

[[gnu::noinline]] Status UnlockAccounted(HostMem handle) {
    return Accounted(Op::UnlockMem, nullptr, [&]() -> Status {
        hostcore::Block* b = hostcore::Find(handle);
        if (b == nullptr) {
            hostcore::detail::NoteMisuse();
            return hostcore::StatusBadHandle;
        }
        if (b->locks == 0) {
            hostcore::detail::NoteMisuse();
            return hostcore::StatusBlockNotLocked;
        }
        --b->locks;
        return 0;
    }, handle);
}

[[gnu::noinline]] Status FreeAccounted(HostMem handle) {
    return Accounted(Op::FreeMem, nullptr, [&] { return hostcore::Free(handle); }, handle);
}

}  // namespace

extern "C" {

// The decoder's window is allocated, locked, unlocked and freed for every
// row: each of the four has a lean path.

Status HostAllocMem(std::uint16_t tag, std::uint32_t size, HostMem* handle) {
    const bool done = DoneLean(Op::AllocMem, [&] { return hostcore::AllocParked(tag, size, handle); });
    return done ? 0 : AllocAccounted(tag, size, handle);
}

void* HostLockMem(HostMem handle) {
    void* address = nullptr;
    const bool done = DoneLean(Op::LockMem, [&] {
        hostcore::Block* b = hostcore::Find(handle);
        if (b == nullptr) return false;
        ++b->locks;
        address = b->address;
        return true;
    });
    return done ? address : LockAccounted(handle);
}

Status HostUnlockMem(HostMem handle) {
    const bool done = DoneLean(Op::UnlockMem, [&] {
        hostcore::Block* b = hostcore::Find(handle);
        if (b == nullptr || b->locks == 0) return false;
        --b->locks;
        return true;
    });
    return done ? 0 : UnlockAccounted(handle);
}

Status HostFreeMem(HostMem handle) {
    const bool done = DoneLean(Op::FreeMem, [&] {
        hostcore::Block* b = hostcore::Find(handle);
        if (b == nullptr || b->locks > 0) return false;
        hostcore::Release(*b);
        return true;
    });
    return done ? 0 : FreeAccounted(handle);
}

void HostFillMem(void* destination, std::uint16_t count, std::uint8_t value) {
    // The decoder fills every run through here: when no test watches, this
    // stays a leaf with nothing on the stack, and a run is one compare away
    // from its stores.
    if (hostcore::detail::Watched()) return hostcore::FillWatched(destination, count, value);
    hostcore::detail::Count(Op::FillMem);
    auto* to = static_cast<std::uint8_t*>(destination);
    const std::uint32_t n = count;
    // A photograph's runs are mostly of one to three bytes: those first.
    if (n - 1u < 3u && to != nullptr) {
        to[0] = value;
        to[n / 2] = value;
        to[n - 1] = value;
        return;
    }
    if (count - 1u < 16u && to != nullptr) return hostcore::ShortFill(to, count, value);
    if (count - 17u < hostcore::LongestRunFill - 16u && to != nullptr) return hostcore::LongFill(to, count, value);
    hostcore::FillChecked(destination, count, value);
}

void HostCopyMem(const void* source, void* destination, std::uint32_t count) {
    (void)Accounted(Op::CopyMem, nullptr, [&] {
        if (count > 0) {
            // No status to say so: a copy the host refuses is a misuse the tests see.
            if (source == nullptr || destination == nullptr || count > HostMaxTransfer)
                hostcore::detail::NoteMisuse();
            else
                std::memmove(destination, source, count);
        }
        return Status{0};
    }, source, destination, count);
}

}  // extern "C"

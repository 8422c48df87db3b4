// The program and the core library each carry the C++ runtime, its unwinder
// among it. The program allocates through the core library's operator new,
// so the bad_alloc of a failed allocation begins in the core library's
// unwinder and ends in the program's frames; under the sanitizers the
// runtime is shared and operator new is theirs.
#include <dlfcn.h>

#include <cstddef>
#include <limits>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "sanitized.h"

namespace {

#if !defined(PCX_TEST_SANITIZED)
void* volatile kept = nullptr;

struct Counted {
    int* count;
    ~Counted() { ++*count; }
};

// A frame of the program with both a cleanup and a handler for an exception
// that the core library throws.
int CleanupsRun() {
    int cleaned = 0;
    try {
        const Counted counted{&cleaned};
        kept = ::operator new(std::numeric_limits<std::size_t>::max() / 2);
    } catch (const std::bad_alloc&) {
        return cleaned;
    }
    ::operator delete(kept);
    return -1;
}
#endif

TEST(RuntimeTest, BadAllocFromTheCoreLibraryIsCaughtInTheProgram) {
#if defined(PCX_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizers own operator new";
#else
    void* (*allocate)(std::size_t) = &::operator new;
    Dl_info where{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(allocate), &where), 0);
    ASSERT_NE(where.dli_fname, nullptr);
    EXPECT_NE(std::string(where.dli_fname).find("libhostcore.so"), std::string::npos) << where.dli_fname;
    EXPECT_EQ(CleanupsRun(), 1);
    EXPECT_EQ(CleanupsRun(), 1);  // and again, once the copies have each unwound
#endif
}

}  // namespace

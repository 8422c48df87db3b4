/*
 * Gives each test a private folder, resetting the host before that folder is removed.
 */
#include "host_case.h"

#include "hostcore/testing.h"

namespace pcxtest {

void HostCase::SetUp() {
    ASSERT_TRUE(folder_.Make("pcx-test"));
    dir_ = folder_.Dir();
    hosttest::Reset();
}

void HostCase::TearDown() {
    hosttest::Reset();
    folder_.Remove();
}

}  // namespace pcxtest

// The fixture every GoogleTest case of the host, the filter and the
// application starts from: a clean host (the test controls reset) in a
// private folder that is also $TMPDIR, where raster files go.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "pcxtest.h"

namespace pcxtest {

class HostCase : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Path(const std::string& name) const { return folder_.Path(name); }
    // Writes bytes to a file of the folder and returns its path.
    std::string Put(const std::string& name, const Bytes& bytes) const {
        return folder_.Put(name, bytes);
    }

    std::string dir_;

private:
    PrivateFolder folder_;
};

// Names a parameterised case by its `name` field.
struct ByName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        return p.param.name;
    }
};

}  // namespace pcxtest

// What the core library's tests share: a fixture that starts and ends every
// case with a clean host and a private folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "hostcore/testing.h"

namespace hctest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteWhole(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes Pattern(std::size_t n, std::uint32_t seed = 1) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x);
    }
    return b;
}

// Every case runs in a folder of its own, which is also $TMPDIR, and ends
// with the host as it found it.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        savedTmp_ = base != nullptr ? base : "";
        hadTmp_ = base != nullptr;
        std::string templ = std::filesystem::temp_directory_path().string() + "/hostcore-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        ::setenv("TMPDIR", dir_.c_str(), 1);
        hosttest::Reset();
    }
    void TearDown() override {
        hosttest::Reset();
        if (hadTmp_)
            ::setenv("TMPDIR", savedTmp_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;

private:
    std::string savedTmp_;
    bool hadTmp_ = false;
};

}  // namespace hctest

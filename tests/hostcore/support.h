// What the core library's tests take of the shared support.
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
#include "host_case.h"
#include "pcxtest.h"

namespace hctest {

using pcxtest::Bytes;
using pcxtest::Pattern;
using pcxtest::ReadWhole;
using pcxtest::FileSizeLimit;
using pcxtest::WriteWhole;

// Every case runs as a HostCase.
using HostTest = pcxtest::HostCase;

}  // namespace hctest

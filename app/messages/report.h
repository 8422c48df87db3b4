// What a child process tells its parent before it ends: one message, a
// fixed head and two texts, written in one go through a pipe. The import's
// child and the batch's workers send the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hostcore/status.h"

namespace pcxapp {

struct ChildReport {
    Status status = 0;
    std::int32_t stage = 0;    // an import's progress texts shown before its end
    std::uint8_t outcome = 0;  // the sender's verdict, in its own numbers
    bool recordFailed = false;
    std::string file;
    std::string text;
};

std::string EncodeReport(const ChildReport& report);
// Whether bytes begin with a whole report; *used is its length.
bool DecodeReport(const std::string& bytes, ChildReport* report, std::size_t* used);

}  // namespace pcxapp

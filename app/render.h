// A picture of a record file as a PNG file.
#pragma once

#include <string>

#include "hostcore/records.h"

namespace pcxapp {

// Why a command failed: the file it concerns, the text and the status shown
// in the one-line error.
struct Failure {
    std::string file;
    std::string text;
    Status status = 0;
};

// Writes picture number `picture` (from 1) of the record file as PNG:
// bilevel pictures as 1-bit greyscale, the others through their colour
// table, an index past the table drawn black. A failure leaves no PNG file.
bool RenderPicture(const std::string& records, unsigned picture, const std::string& png,
                   Failure* failure);

}  // namespace pcxapp

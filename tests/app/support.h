// What the application's tests add to the shared support: PNG and PPM files
// read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "record_case.h"

namespace apptest {

using pcxtest::ByName;
using pcxtest::Bytes;
using pcxtest::Pattern;
using pcxtest::PutU16;
using pcxtest::PutU32;
using pcxtest::ReadWhole;
using pcxtest::U16;
using pcxtest::U32;
using pcxtest::WriteWhole;

using pcxtest::Bilevel;
using pcxtest::Chunky;
using pcxtest::Colors;
using pcxtest::Decoded;
using pcxtest::DecodePicture;
using pcxtest::Encode;
using pcxtest::Encoded;
using pcxtest::Format;
using pcxtest::IndexAt;
using pcxtest::ItemsOf;
using pcxtest::PictureInput;
using pcxtest::Planar;
using pcxtest::PrintTo;
using pcxtest::RecordFile;

// A PNG read back: its header and its pixels as 8-bit RGB.
struct Png {
    bool ok = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bitDepth = 0;
    int colorType = 0;
    Bytes rgb;
};
Png ReadPng(const std::string& path);

// Binary PPM (P6) or PGM (P5) read as 8-bit RGB.
struct Pnm {
    bool ok = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgb;
};
Pnm ReadPnm(const std::string& path);

// Every case runs as a HostCase and ends with nothing left open.
using AppTest = pcxtest::RecordCase;

}  // namespace apptest

// PNG chunk framing: the signature and header chunks, IDAT chunks around
// deflate data, the zlib stream's head and check, IEND. Every function
// returns false, with errno set by the sink, when the sink failed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "layout.h"
#include "sinks.h"

namespace pngwriter {

void PutU32(std::uint8_t* at, std::uint32_t v);

// The zlib stream's second byte for a deflate level (its first is 0x78).
std::uint8_t ZlibHeader(int level);

// One chunk of a type of four letters.
bool WriteChunk(ByteSink* sink, const char* type, const std::uint8_t* data, std::size_t size);

// The signature, IHDR, and PLTE for a palette.
bool WriteHead(ByteSink* sink, const PngLayout& layout);

// Head room an IDAT written in place needs before its data: its length and
// type.
constexpr std::size_t IdatHead = 8;

// An IDAT of the `size` bytes at data, framed in the IdatHead bytes before
// them, which it overwrites; nothing for no data.
bool WriteIdatInPlace(ByteSink* sink, std::uint8_t* data, std::size_t size);

// IEND alone.
bool WriteEnd(ByteSink* sink);

}  // namespace pngwriter

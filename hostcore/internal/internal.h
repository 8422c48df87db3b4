// The core library's own access to its files and blocks, for the parts of the
// host that work for a filter (the bitmap encoder): these calls are not
// logged, not counted as host calls and never fail by test injection.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace hostcore::internal {

// Reads up to count bytes at the file's position; *got says how many came
// (fewer only at the end of the file).
Status ReadSome(HostFile file, void* buffer, std::uint32_t count, std::uint32_t* got);
Status Write(HostFile file, const void* buffer, std::uint32_t count);
// Like Write, but the bytes go to disk from another thread (the encoder now
// writes its blocks itself; kept for what was built against it): buffer must stay
// as it is until the file's next WriteBehind or Settle has returned.
Status WriteBehind(HostFile file, const void* buffer, std::uint32_t count);
// Waits for the file's write in flight and returns how it ended.
Status Settle(HostFile file);
Status Seek(HostFile file, std::uint32_t offset);
Status Position(HostFile file, std::uint32_t* offset);
Status Size(HostFile file, std::uint32_t* size);

// For readers on other threads: the descriptor of a readable file once every
// write made through the host is on disk, and the file's size. The
// descriptor stays valid while the file is open; reading it with ReadAtOffset
// leaves the file's position alone.
Status ReadView(HostFile file, int* fd, std::uint64_t* size);
// A temporary file in memory: its bytes where they lie, readable from any
// thread while the file is open and not written, with room to read a
// little past its end; null for any other file.
Status MemoryView(HostFile file, const std::uint8_t** data, std::uint64_t* size);
// Up to count bytes at offset, from any thread; *got is short only at the end
// of the file.
Status ReadAtOffset(int fd, void* buffer, std::uint32_t count, std::uint64_t offset,
                    std::uint32_t* got);

// A new block (tag, size), handed to the filter as a handle it later frees.
Status AllocBlock(std::uint16_t tag, std::uint32_t size, HostMem* handle);
// A block's address and size without locking it; null for a bad handle.
void* BlockAddress(HostMem handle, std::uint32_t* size);
// Frees a block the encoder replaces (a colour table it hands back in place of
// the one it was given); a bad handle is StatusBadHandle.
Status FreeBlock(HostMem handle);

// Reported as the encoder goes, for the application's progress display.
void NoteRowsEncoded(std::uint32_t done, std::uint32_t total);

}  // namespace hostcore::internal

namespace hostcore {
// The real bitmap encoder, behind HostEncodeBitmap when no test script is set.
Status EncodeBitmap(HostFile raster, HostFile output, std::uint32_t reserved,
                    std::uint16_t width, std::uint16_t height, std::uint16_t planes,
                    std::uint16_t sampleBits, std::uint16_t planeCount,
                    std::uint16_t colorKind, std::uint16_t* segmentCount, HostMem* colorTable,
                    HostMem* patternTable, std::uint16_t* colorCount,
                    std::uint16_t* patternCount, std::uint16_t layout);
}  // namespace hostcore

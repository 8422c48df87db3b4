// The host's own status codes, one place for their numbers and their texts.
// Packages 0x01 to 0x05 are the core library's; 0x1E is the bitmap encoder's.
// Package 0x1D belongs to the filter and is never used here.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace hostcore {

constexpr Status MakeStatus(std::uint8_t package, std::uint8_t number) {
    return static_cast<Status>((package & 0x3F) << 8 | number);
}
constexpr std::uint8_t StatusPackage(Status s) { return static_cast<std::uint8_t>((s >> 8) & 0x3F); }
constexpr Status StatusReportedBit = 0x8000;

// Package 0x01: arguments.
constexpr Status StatusBadArgument = MakeStatus(0x01, 1);
constexpr Status StatusBadHandle = MakeStatus(0x01, 2);
constexpr Status StatusTooLarge = MakeStatus(0x01, 3);
constexpr Status StatusInjected = MakeStatus(0x01, 4);  // a failure a test asked for

// Package 0x02: files.
constexpr Status StatusFileNotFound = MakeStatus(0x02, 1);
constexpr Status StatusFileAccess = MakeStatus(0x02, 2);
constexpr Status StatusFileCreate = MakeStatus(0x02, 3);
constexpr Status StatusFileRead = MakeStatus(0x02, 4);
constexpr Status StatusFileShortRead = MakeStatus(0x02, 5);
constexpr Status StatusFileWrite = MakeStatus(0x02, 6);
constexpr Status StatusFileSeek = MakeStatus(0x02, 7);
constexpr Status StatusFileTooLarge = MakeStatus(0x02, 8);     // 4 GiB or more
constexpr Status StatusFileDelete = MakeStatus(0x02, 9);
constexpr Status StatusTooManyFiles = MakeStatus(0x02, 10);
constexpr Status StatusPathTooLong = MakeStatus(0x02, 11);
constexpr Status StatusRasterLimit = MakeStatus(0x02, 12);     // temporary raster over the set limit
constexpr Status StatusFileIsDirectory = MakeStatus(0x02, 13);

// Package 0x03: memory.
constexpr Status StatusOutOfMemory = MakeStatus(0x03, 1);
constexpr Status StatusTooManyBlocks = MakeStatus(0x03, 2);
constexpr Status StatusNoAddress = HostStatusNoAddress;  // a lock gave no address
static_assert(StatusNoAddress == MakeStatus(0x03, 3));
constexpr Status StatusBlockLocked = MakeStatus(0x03, 4);     // freed while locked: not freed
constexpr Status StatusBlockNotLocked = MakeStatus(0x03, 5);  // unlocked more often than locked

// Package 0x04: records.
constexpr Status StatusUnknownRecordType = MakeStatus(0x04, 1);
// Reading record files (hostcore/records.h).
constexpr Status StatusRecordTruncated = MakeStatus(0x04, 2);
constexpr Status StatusRecordCorrupt = MakeStatus(0x04, 3);
constexpr Status StatusNoSuchPicture = MakeStatus(0x04, 4);
constexpr Status StatusPictureEmpty = MakeStatus(0x04, 5);   // width or height 0: no pixels

// Package 0x05: modules.
constexpr Status StatusModuleLoad = MakeStatus(0x05, 1);
constexpr Status StatusModuleNoEntry = MakeStatus(0x05, 2);

// Package 0x1E: the bitmap encoder.
constexpr Status StatusEncodeBadFormat = MakeStatus(0x1E, 1);  // format values that make no sense
constexpr Status StatusEncodeShortRaster = MakeStatus(0x1E, 2);
constexpr Status StatusEncodeNoColorTable = MakeStatus(0x1E, 3);

// Host texts that are not statuses.
constexpr std::uint16_t TextWritingPicture = 13830;
constexpr std::uint16_t TextImportingImage = 13831;

// The host's own text of a status or text number (bit 15 ignored), or null.
const char* HostText(std::uint16_t number);

}  // namespace hostcore

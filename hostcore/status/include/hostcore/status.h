// The host's own status codes, one place for their numbers and their texts.
// Packages 0x01 to 0x05 are the core library's; PackageEncoder is the bitmap
// encoder's. PackageFilter belongs to the filter and is never used here.
#pragma once

#include <cerrno>
#include <cstdint>

#include "host/host.h"

namespace hostcore {

constexpr Status MakeStatus(std::uint8_t package, std::uint8_t number) {
    return static_cast<Status>((package & 0x3F) << 8 | number);
}
constexpr std::uint8_t StatusPackage(Status s) { return PackageOf(s); }

// Every host status: name, package, number and the host's own text of it.
#define HOSTCORE_STATUSES(X) \
    /* package 0x01: arguments */ \
    X(StatusBadArgument, 0x01, 1, "The host was called with an argument it cannot use.") \
    X(StatusBadHandle, 0x01, 2, "The host was given a handle that names no open file or block.") \
    X(StatusTooLarge, 0x01, 3, "A single read, allocation or copy asked the host for more than 131070 bytes.") \
    X(StatusInjected, 0x01, 4, "A failure was injected by a test.") \
    /* package 0x02: files */ \
    X(StatusFileNotFound, 0x02, 1, "The file was not found.") \
    X(StatusFileAccess, 0x02, 2, "The file cannot be accessed that way: permission denied, or not open for it.") \
    X(StatusFileCreate, 0x02, 3, "The file could not be created.") \
    X(StatusFileRead, 0x02, 4, "The file could not be read.") \
    X(StatusFileShortRead, 0x02, 5, "The file ended before all the bytes asked for were read.") \
    X(StatusFileWrite, 0x02, 6, "The file could not be written; the disk may be full.") \
    X(StatusFileSeek, 0x02, 7, "The position in the file could not be set.") \
    X(StatusFileTooLarge, 0x02, 8, "The file is, or would grow, larger than 4 GiB - 1 bytes.") \
    X(StatusFileDelete, 0x02, 9, "The file could not be deleted.") \
    X(StatusTooManyFiles, 0x02, 10, "Too many files are open.") \
    X(StatusPathTooLong, 0x02, 11, "The file's path is too long.") \
    X(StatusRasterLimit, 0x02, 12, "The temporary raster file would grow past its size limit. Raise the limit with " \
      "pcximport --raster-limit SIZE or the environment variable PCX_HOST_RASTER_LIMIT " \
      "(a byte count with an optional K, M or G suffix; 0 for no limit).") \
    X(StatusFileIsDirectory, 0x02, 13, "The path names a folder, not a file.") \
    /* package 0x03: memory */ \
    X(StatusOutOfMemory, 0x03, 1, "The host is out of memory.") \
    X(StatusTooManyBlocks, 0x03, 2, "Too many memory blocks are in use.") \
    X(StatusNoAddress, 0x03, 3, "A memory block could not be locked: the host gave no address.") \
    X(StatusBlockLocked, 0x03, 4, "A memory block was freed while still locked; it was kept.") \
    X(StatusBlockNotLocked, 0x03, 5, "A memory block was unlocked that was not locked.") \
    /* package 0x04: records */ \
    X(StatusUnknownRecordType, 0x04, 1, "The host was asked to write a record of a type it does not know.") \
    X(StatusRecordTruncated, 0x04, 2, "The record file ends inside a record.") \
    X(StatusRecordCorrupt, 0x04, 3, "The record file holds a record that cannot be read.") \
    X(StatusNoSuchPicture, 0x04, 4, "The record file has no picture of that number.") \
    X(StatusPictureEmpty, 0x04, 5, "The picture is 0 pixels wide or high, so it has no pixels to show.") \
    /* package 0x05: modules */ \
    X(StatusModuleLoad, 0x05, 1, "The module could not be loaded.") \
    X(StatusModuleNoEntry, 0x05, 2, "The module lacks an entry the host needs.") \
    /* the bitmap encoder's package */ \
    X(StatusEncodeBadFormat, PackageEncoder, 1, "The bitmap encoder was given image format values that make no sense.") \
    X(StatusEncodeShortRaster, PackageEncoder, 2, "The raster file holds fewer rows than the image needs.") \
    X(StatusEncodeNoColorTable, PackageEncoder, 3, "The bitmap encoder found no colour table for a colour image.")

#define HOSTCORE_DEFINE_STATUS(name, package, number, text) \
    constexpr Status name = MakeStatus(package, number);
HOSTCORE_STATUSES(HOSTCORE_DEFINE_STATUS)
#undef HOSTCORE_DEFINE_STATUS

// The memory package's "no address" is the one a filter returns on its own.
static_assert(StatusNoAddress == HostStatusNoAddress);

struct StatusText {
    Status status;
    const char* text;
};
#define HOSTCORE_STATUS_TEXT(name, package, number, text) StatusText{name, text},
inline constexpr StatusText StatusTexts[] = {HOSTCORE_STATUSES(HOSTCORE_STATUS_TEXT)};
#undef HOSTCORE_STATUS_TEXT

// The status closest to an errno value, for the host and the application
// alike; otherwise where none is close.
constexpr Status StatusOfErrno(int error, Status otherwise) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: return StatusFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY: return StatusFileAccess;
    case EISDIR: return StatusFileIsDirectory;
    case ENAMETOOLONG: return StatusPathTooLong;
    case EMFILE:
    case ENFILE: return StatusTooManyFiles;
    case EFBIG:
    case EOVERFLOW: return StatusFileTooLarge;
    case ENOMEM: return StatusOutOfMemory;
    default: return otherwise;
    }
}

// The host's own text of a status or text number (bit 15 ignored), or null.
const char* HostText(std::uint16_t number);

}  // namespace hostcore

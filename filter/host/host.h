// The host core library as the filter sees it. Every file, memory, record and
// message operation of the filter goes through these calls; nothing else.
#pragma once

#include <cstdint>

extern "C" {

// 16-bit status: 0 is success; bits 8-13 package, bits 0-7 number within it,
// bit 15 marks a failure whose message has already been shown.
using Status = std::uint16_t;

// Handles are 32-bit numbers issued by the host, never addresses.
using HostFile = std::uint32_t;
using HostMem = std::uint32_t;
using HostModule = std::uint32_t;  // 0 is the host itself

// Set on a failure whose message has already been shown.
inline constexpr Status StatusReported = 0x8000;

// The packages of the failures a filter shows: its own, and the bitmap
// encoder's, which it shows for the host. Every other package is the host's.
inline constexpr std::uint8_t PackageFilter = 0x1D;
inline constexpr std::uint8_t PackageEncoder = 0x1E;

// The filter's own failures; their texts are in its string table under the
// same numbers.
inline constexpr Status StatusUnsupportedVersion = 0x1D01;  // 7425
inline constexpr Status StatusUnsupportedFormat = 0x1D02;   // 7426
inline constexpr Status StatusMissingColorMap = 0x1D03;     // 7427
inline constexpr Status StatusCannotInterpret = 0x1D04;     // 7428, never returned
inline constexpr Status StatusInvalidFile = 0x1D05;         // 7429

// The status a caller returns when HostLockMem gave no address: a host
// failure, reported by the host, like any other of its memory statuses.
inline constexpr Status HostStatusNoAddress = 0x0303;

// The host's own texts a filter shows as progress (HostLoadString, module 0).
inline constexpr std::uint16_t TextWritingPicture = 13830;
inline constexpr std::uint16_t TextImportingImage = 13831;

// Largest count one read, one allocation or one copy accepts.
inline constexpr std::uint32_t HostMaxTransfer = 131070;

// ---- Files ---------------------------------------------------------------

// Creates a new, empty, private file whose name starts with prefix, open for
// writing and reading; its full path (at most capacity characters) goes into path.
Status HostCreateTempFile(std::uint32_t reserved1, const char* prefix, std::uint32_t reserved2,
                          char* path, std::uint32_t capacity, HostFile* file);
// mode 1: create the file, or empty it when it exists; open for writing.
Status HostCreateFile(const char* path, std::uint32_t mode, HostFile* file);
Status HostOpenFileRead(const char* path, HostFile* file);
// An existing file, contents kept, positioned at 0.
Status HostOpenFileWrite(const char* path, HostFile* file);
Status HostCloseFile(HostFile file);
Status HostDeleteFile(const char* path);
// The size as every earlier write left it.
Status HostGetFileSize(HostFile file, std::uint32_t* size);
Status HostSeekFile(HostFile file, std::uint32_t offset);
// 0 only when all count bytes were read; a read of 0 bytes succeeds.
Status HostReadFile(HostFile file, void* buffer, std::uint32_t count);
Status HostWriteFile(HostFile file, const void* buffer, std::uint32_t count);

// ---- Memory --------------------------------------------------------------

// A block of size bytes (0 to HostMaxTransfer); *handle stays 0 on failure.
Status HostAllocMem(std::uint16_t tag, std::uint32_t size, HostMem* handle);
// The block's address, valid until it is unlocked; null for a bad handle.
void* HostLockMem(HostMem handle);
Status HostUnlockMem(HostMem handle);
Status HostFreeMem(HostMem handle);
void HostFillMem(void* destination, std::uint16_t count, std::uint8_t value);
// The two areas never overlap.
void HostCopyMem(const void* source, void* destination, std::uint32_t count);

// ---- Texts and hooks -----------------------------------------------------

// The module's text of that number (module 0: the host's own), zero-terminated,
// at most capacity characters; returns its length, 0 when there is none.
std::uint16_t HostLoadString(HostModule module, std::uint16_t number, char* buffer,
                             std::uint16_t capacity);
// printf-style; writes at most HostFormatCapacity bytes, terminator included.
inline constexpr std::uint32_t HostFormatCapacity = 256;
std::int32_t HostFormatString(char* buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Display levels: 6 progress, 0 failure.
using DisplayHook = std::int32_t (*)(const char* text, std::uint16_t level);
inline constexpr std::uint16_t HostHookDisplay = 3;
// The installed hook of that number, or null.
DisplayHook HostGetHook(std::uint16_t number);

// ---- Modules -------------------------------------------------------------

// The loader's call that stops thread notifications for a module.
void HostDisableThreadLibraryCalls(HostModule module);
// The module the host is loading right now (0 outside a load): what the
// loader hands a module's entry point.
HostModule HostLoaderModule();

// A module's string table, exported under the symbol name below; the host
// finds a module's texts through it.
struct HostStringEntry {
    std::uint16_t number;
    const char* text;
};
struct HostStringTable {
    std::uint32_t count;
    const HostStringEntry* entries;
};
#define HOST_STRING_TABLE_SYMBOL "ModuleStringTable"

// ---- Records -------------------------------------------------------------

// Structure type codes of HostWriteRecord.
inline constexpr std::uint16_t HostRecordGraphic = 166;
inline constexpr std::uint16_t HostRecordBitmapHeader = 162;
inline constexpr std::uint16_t HostRecordColorTable = 164;
inline constexpr std::uint16_t HostRecordPatternTable = 165;

// A structure handed to HostWriteRecord lies in memory as it is stored: its
// fields in order, no gaps, little-endian. Stored sizes: 28, 38, 6 and 6 bytes.
// Writes count structures of that type code at the file's position in their
// stored form; a rewrite in place keeps the file's length.
Status HostWriteRecord(HostFile file, std::uint16_t typeCode, const void* record,
                       std::uint16_t count);

// Encodes the raw rows from the raster's position as bitmap segment records at
// the output's position; colorKind and layout take the values of layout.h.
Status HostEncodeBitmap(HostFile raster, HostFile output, std::uint32_t reserved,
                        std::uint16_t width, std::uint16_t height, std::uint16_t planes,
                        std::uint16_t sampleBits, std::uint16_t planeCount,
                        std::uint16_t colorKind, std::uint16_t* segmentCount,
                        HostMem* colorTable, HostMem* patternTable, std::uint16_t* colorCount,
                        std::uint16_t* patternCount, std::uint16_t layout);

}  // extern "C"

// The package of a status (bits 8 to 13); bits 14 and 15 stay out of it.
constexpr std::uint8_t PackageOf(Status status) {
    return static_cast<std::uint8_t>((status >> 8) & 0x3F);
}
static_assert(PackageOf(StatusUnsupportedVersion | StatusReported | 0x4000) == PackageFilter);

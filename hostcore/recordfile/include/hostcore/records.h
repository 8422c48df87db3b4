// Reading record files: the items of a file in order (leading word, pad
// bytes, records), the pictures it holds, and the rows of one picture.
// docs/records.md describes the layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/layout.h"

namespace hostcore::records {

// The records the filter writes, as the contract lays them out.
using ::ColorEntrySize;
using ::LeadingWordValue;
using ::PadByte;
using ::PatternEntrySize;
using ::SignatureBitmapHeader;
using ::SignatureColorTable;
using ::SignatureGraphic;
using ::SignaturePatternTable;
using ::SignatureSegment;

inline constexpr std::uint32_t RecordHeaderSize = sizeof(RecordHeader);
inline constexpr std::uint32_t GraphicRecordSize = sizeof(GraphicRecord);
inline constexpr std::uint32_t BitmapHeaderSize = sizeof(BitmapHeaderRecord);

// A bitmap segment record: the header, then rowCount rows from firstRow on.
// Each row is a coding byte and the row's stored bytes, raw or run-length.
// A stored row holds the planes of one scan line one after another; a plane
// row is ceil(width * bitsPerPlane / 8) bytes, pixels from the most
// significant bit down, the bits past the width 0. A pixel's colour index is
// the sum over planes p of (its value in plane p) << (p * bitsPerPlane).
inline constexpr std::uint32_t SegmentHeaderSize = 14;
inline constexpr std::uint8_t RowRaw = 0;
inline constexpr std::uint8_t RowRunLength = 1;
// Run-length control bytes: 0x00 to 0x7F, that many plus one literal bytes
// follow; 0x80 to 0xFF, the next byte stands (control - 0x80 + 3) times.
inline constexpr std::uint32_t MaxLiteral = 128;
inline constexpr std::uint32_t MinRun = 3;
inline constexpr std::uint32_t MaxRun = 130;
// The encoder closes a segment before its size would pass this, unless the
// segment holds a single row.
inline constexpr std::uint32_t SegmentTargetSize = 64 * 1024;

struct BitmapHeader {
    std::uint16_t reserved1;
    std::uint16_t reserved2;
    std::uint8_t reserved3[12];
    std::uint16_t width;
    std::uint16_t height;
    std::uint16_t pixelBits;
    std::uint16_t samplesPerPixel;
    std::uint16_t sampleBits;
    std::uint16_t segmentCount;
    std::uint16_t colorCount;
    std::uint16_t patternCount;
};

// The bitmap header as the reader keeps it: the record without its header.
static_assert(sizeof(BitmapHeader) + RecordHeaderSize == BitmapHeaderSize);
#define HOSTCORE_SAME_OFFSET(field) \
    static_assert(offsetof(BitmapHeader, field) + RecordHeaderSize == \
                  offsetof(BitmapHeaderRecord, field))
HOSTCORE_SAME_OFFSET(reserved1);
HOSTCORE_SAME_OFFSET(reserved2);
HOSTCORE_SAME_OFFSET(reserved3);
HOSTCORE_SAME_OFFSET(width);
HOSTCORE_SAME_OFFSET(height);
HOSTCORE_SAME_OFFSET(pixelBits);
HOSTCORE_SAME_OFFSET(samplesPerPixel);
HOSTCORE_SAME_OFFSET(sampleBits);
HOSTCORE_SAME_OFFSET(segmentCount);
HOSTCORE_SAME_OFFSET(colorCount);
HOSTCORE_SAME_OFFSET(patternCount);
#undef HOSTCORE_SAME_OFFSET

struct SegmentHeader {
    std::uint16_t firstRow;
    std::uint16_t rowCount;
    std::uint16_t width;
    std::uint8_t planes;
    std::uint8_t bitsPerPlane;
};
static_assert(sizeof(SegmentHeader) + RecordHeaderSize == SegmentHeaderSize);

// Bytes of one plane row and of one stored row of a segment (64-bit: a
// corrupt header cannot wrap them).
std::uint64_t PlaneRowBytes(std::uint16_t width, std::uint8_t bitsPerPlane);
std::uint64_t StoredRowBytes(const SegmentHeader& segment);

enum class ItemKind : std::uint8_t { LeadingWord, Pad, Record };

// One item of a record file. For records of the kinds above, the fields that
// belong to it are filled in; entries counts the entries of a table record.
struct Item {
    ItemKind kind;
    std::uint64_t offset;
    std::uint16_t signature;  // records only
    std::uint64_t length;
    BitmapHeader bitmap;      // SignatureBitmapHeader
    SegmentHeader segment;    // SignatureSegment
    std::uint32_t entries;    // SignatureColorTable, SignaturePatternTable
};
const char* ItemName(const Item& item);

// Why a record file could not be read: a host status, the offset at which the
// trouble lies and a sentence that names it.
struct ReadError {
    Status status = 0;
    std::uint64_t offset = 0;
    std::string text;
};

class ByteSource;

// Walks the items of a record file from the start.
class ItemReader {
public:
    ItemReader();
    ~ItemReader();
    ItemReader(const ItemReader&) = delete;
    ItemReader& operator=(const ItemReader&) = delete;

    bool Open(const char* path, ReadError* error);
    // On a file the caller has open, which stays the caller's.
    bool Open(int fd, ReadError* error);
    // The next item; false at the end (error->status 0) or on a failure.
    bool Next(Item* item, ReadError* error);

private:
    std::unique_ptr<ByteSource> source_;
    std::uint64_t position_ = 0;
};

// One picture of a record file: its graphic record and bitmap header, its
// segments and tables, as found in the file.
struct SegmentRef {
    std::uint64_t offset;
    std::uint64_t length;
    SegmentHeader header;
};
struct Picture {
    std::uint64_t graphicOffset = 0;
    std::uint64_t headerOffset = 0;
    BitmapHeader header{};
    std::vector<SegmentRef> segments;
    std::uint64_t colorOffset = 0;  // of the first entry; 0 when there is no table record
    std::uint32_t colorEntries = 0;
    std::uint64_t patternOffset = 0;
    std::uint32_t patternEntries = 0;
};

// Every picture of the file in order. A file whose records do not follow
// one another as a picture's do is refused with the offset of the first one
// out of place.
bool ReadPictures(const char* path, std::vector<Picture>* pictures, ReadError* error);

// Where a file ends in a picture cut short, as an append that never
// finished leaves it (a crash, a power cut, a copy cut short): the file was
// whole up to offset, and text says what is wrong with the rest.
struct PartialTail {
    bool found = false;
    std::uint64_t offset = 0;
    std::string text;
};

// Whether a picture is whole: its bitmap header is no longer the one
// written before the pixels, and its segments and tables are all there.
bool PictureComplete(const Picture& picture);

// The same as ReadPictures, but a file that ends in a partial picture is no
// failure: the whole pictures before it are given, and *tail says where the
// partial one begins. Damage anywhere else is still a failure.
bool ReadPictures(const char* path, std::vector<Picture>* pictures, ReadError* error, PartialTail* tail);
// The same on a file the caller has open (one without a name, say), which
// stays the caller's: nothing is opened by name.
bool ReadPictures(int fd, std::vector<Picture>* pictures, ReadError* error, PartialTail* tail);

// The stored rows of one picture, in order, one segment's worth at a time
// at most in memory. Open checks that the segments agree with the header
// and with each other; rows are checked as they are decoded.
class PictureRows {
public:
    PictureRows();
    ~PictureRows();
    PictureRows(const PictureRows&) = delete;
    PictureRows& operator=(const PictureRows&) = delete;

    bool Open(const char* path, const Picture& picture, ReadError* error);
    // The same on a file the caller has open, which stays the caller's.
    bool Open(int fd, const Picture& picture, ReadError* error);
    // Back to the first row of the picture opened last, on the same open
    // file: a second pass reads what the first left in the window again
    // instead of opening and reading the file afresh.
    void Rewind();
    // The colour table's entries (3 bytes each), read whole at Open.
    const std::vector<std::uint8_t>& Colors() const { return colors_; }
    std::uint8_t Planes() const { return planes_; }
    std::uint8_t BitsPerPlane() const { return bits_; }
    std::uint64_t RowBytes() const { return rowBytes_; }
    // Decodes the next row into row (RowBytes() bytes).
    bool Next(std::uint8_t* row, ReadError* error);

private:
    bool OpenOn(const char* path, int fd, const Picture& picture, ReadError* error);
    bool EnterSegment(ReadError* error);

    std::unique_ptr<ByteSource> source_;
    const Picture* picture_ = nullptr;
    std::vector<std::uint8_t> colors_;
    std::uint8_t planes_ = 0;
    std::uint8_t bits_ = 0;
    std::uint64_t rowBytes_ = 0;
    std::size_t segment_ = 0;       // index of the segment being read
    std::uint32_t rowsLeft_ = 0;    // rows of it still to decode
    std::uint64_t segmentEnd_ = 0;  // offset just past it
    std::uint32_t row_ = 0;         // rows decoded so far
};

}  // namespace hostcore::records

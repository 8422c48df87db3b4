/*
 * Runs the encoder on rasters held in memory, wraps its output in complete record files, and reads
 * such files back as colour indices. A Format and a raster pass through temporary host files in
 * Encode; RecordFile calls it once per picture and sets the output and tables between record
 * headers. The reading half takes a path, so a caller must write RecordFile's bytes to disk first.
 * Failed host calls are recorded as non-fatal expectations, so Encode still reaches its cleanup.
 */
#include "record_case.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "hostcore/testing.h"

namespace pcxtest {

using namespace hostcore::records;

// The defaults of Format supply the rest: one plane of 1-bit samples, colorKind 1, and no colours,
// so Encode passes table handle 0.
Format Bilevel(std::uint16_t width, std::uint16_t height) {
    Format f;
    f.width = width;
    f.height = height;
    return f;
}

Format Chunky(std::uint16_t width, std::uint16_t height, Bytes colors) {
    Format f;
    f.width = width;
    f.height = height;
    f.sampleBits = 8;
    f.colorKind = 2;
    f.colors = std::move(colors);
    return f;
}

// sampleBits stays 1, so depth comes from the plane count: 4 planes give indices 0 to 15.
Format Planar(std::uint16_t width, std::uint16_t height, std::uint16_t planes, Bytes colors) {
    Format f;
    f.width = width;
    f.height = height;
    f.planeCount = planes;
    f.colorKind = 2;
    f.layout = 5;
    f.colors = std::move(colors);
    return f;
}

// Red alone separates 256 entries, as 37 is odd. Entries 0 and 256 agree in the first two bytes
// (1, 2), and i >> 8 in the third tells them apart: 0 against 1.
Bytes Colors(std::size_t n) {
    Bytes b(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        b[3 * i] = static_cast<std::uint8_t>(i * 37 + 1);
        b[3 * i + 1] = static_cast<std::uint8_t>(i * 11 + 2);
        b[3 * i + 2] = static_cast<std::uint8_t>(i >> 8 ^ i * 3);
    }
    return b;
}

namespace {

// An empty TMPDIR counts as unset.
std::string TempDirectory() {
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

Bytes BlockBytes(HostMem handle, std::size_t n) {
    if (handle == 0 || n == 0) return {};
    auto* p = static_cast<const std::uint8_t*>(HostLockMem(handle));
    Bytes b(p, p + n);
    (void)HostUnlockMem(handle);
    return b;
}

}  // namespace

Encoded Encode(const Format& f, const Bytes& raster, std::uint32_t prefix) {
    Encoded e;
    char rasterPath[256] = {};
    HostFile r = 0;
    EXPECT_EQ(HostCreateTempFile(0, "~pcx", 0, rasterPath, 255, &r), 0);
    for (std::size_t at = 0; at < raster.size(); at += 65536) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(65536, raster.size() - at));
        EXPECT_EQ(HostWriteFile(r, raster.data() + at, n), 0);
    }
    (void)HostSeekFile(r, 0);

    // mkstemp replaces the X's in place, so outPath names the real file afterwards. Its descriptor
    // is closed because the host opens the file again by path.
    std::string outPath = TempDirectory() + "/encoded-XXXXXX";
    const int fd = ::mkstemp(outPath.data());
    EXPECT_GE(fd, 0);
    ::close(fd);
    HostFile o = 0;
    EXPECT_EQ(HostCreateFile(outPath.c_str(), 1, &o), 0);
    // Writing the prefix leaves the file position at its end, so the encoder starts at the offset
    // its output will have in the finished record file.
    const Bytes zeros(prefix, 0);
    if (prefix != 0) {
        EXPECT_EQ(HostWriteFile(o, zeros.data(), prefix), 0);
    }

    HostMem table = 0;
    if (!f.colors.empty()) {
        EXPECT_EQ(HostAllocMem(0x1D01, static_cast<std::uint32_t>(f.colors.size()), &table), 0);
        std::memcpy(HostLockMem(table), f.colors.data(), f.colors.size());
        (void)HostUnlockMem(table);
    }
    // The encoder may change table through its pointer, so the handle passed in is kept to tell a
    // returned one from a new one.
    const HostMem in = table;
    std::uint16_t count = f.colorCount != 0xFFFF ? f.colorCount
                                                 : static_cast<std::uint16_t>(f.colors.size() / 3);
    HostMem patterns = 0;
    // Nonzero starting values show up in a test if the encoder succeeds without setting these
    // counts.
    std::uint16_t segments = 0xBEEF;
    std::uint16_t patternCount = 0xBEEF;
    // planeCount goes in twice, as arguments 6 and 8. count carries the entries passed in and, on
    // return, the entries to copy out of the table.
    e.status = HostEncodeBitmap(r, o, 0, f.width, f.height, f.planeCount, f.sampleBits,
                                f.planeCount, f.colorKind, &segments, &table, &patterns, &count,
                                &patternCount, f.layout);
    if (e.status == 0) {
        e.segmentCount = segments;
        e.colorCount = count;
        e.patternCount = patternCount;
        e.colorHandleKept = table != 0 && table == in;
        e.colorHandleNew = in == 0 && table != 0;
        e.colors = BlockBytes(table, 3u * count);
        e.patternHandle = patterns != 0;
        e.patterns = BlockBytes(patterns, 24u * patternCount);
    }
    if (table != 0) (void)HostFreeMem(table);
    if (patterns != 0) (void)HostFreeMem(patterns);
    (void)HostCloseFile(r);
    (void)HostDeleteFile(rasterPath);
    (void)HostCloseFile(o);
    const Bytes all = ReadWhole(outPath);
    ::unlink(outPath.c_str());
    // A file shorter than the prefix, or one that could not be read, leaves output empty.
    if (all.size() >= prefix) e.output.assign(all.begin() + prefix, all.end());
    return e;
}

Bytes RecordFile(const std::vector<PictureInput>& pictures) {
    Bytes file = {1, 0};
    // Keeps each record at an even offset: three colours make a 15-byte table, so one pad byte
    // precedes whatever record follows.
    auto pad = [&file] {
        if (file.size() % 2 != 0) file.push_back(PadByte);
    };
    // Appends signature and length, 6 bytes in all, and returns an offset rather than a pointer,
    // since later growth of file may move its storage.
    auto header = [&file](std::uint16_t signature, std::uint32_t length) {
        const std::size_t at = file.size();
        file.resize(at + 6);
        PutU16(&file, at, signature);
        PutU32(&file, at + 2, length);
        return at;
    };
    for (const PictureInput& p : pictures) {
        pad();
        header(SignatureGraphic, GraphicRecordSize);
        file.resize(file.size() + 22, 0);
        pad();
        const std::size_t h = header(SignatureBitmapHeader, BitmapHeaderSize);
        file.resize(h + BitmapHeaderSize, 0);
        // The header must already have its full size here, because file.size() is passed as the
        // offset where the bitmap data begins. The counts are filled in afterwards, as only the
        // encoder's result gives them.
        const Encoded e = Encode(p.format, p.raster, static_cast<std::uint32_t>(file.size()));
        EXPECT_EQ(e.status, 0);
        const bool bilevel = p.format.colorKind == 1;
        PutU16(&file, h + 22, p.format.width);
        PutU16(&file, h + 24, p.format.height);
        // Chosen by colorKind, not sampleBits: a Planar picture gets 8 here although its samples
        // are 1 bit.
        PutU16(&file, h + 26, bilevel ? 1 : 8);
        PutU16(&file, h + 28, 1);
        PutU16(&file, h + 30, bilevel ? 1 : 8);
        PutU16(&file, h + 32, e.segmentCount);
        PutU16(&file, h + 34, e.colorCount);
        PutU16(&file, h + 36, e.patternCount);
        file.insert(file.end(), e.output.begin(), e.output.end());
        if (e.colorCount != 0) {
            pad();
            // The length includes the 6 header bytes, so two colours give 12.
            header(SignatureColorTable, 6 + 3u * e.colorCount);
            file.insert(file.end(), e.colors.begin(), e.colors.end());
        }
        if (e.patternCount != 0) {
            pad();
            header(SignaturePatternTable, 6 + 24u * e.patternCount);
            file.insert(file.end(), e.patterns.begin(), e.patterns.end());
        }
    }
    return file;
}

// Items read before a failure stay in the list, so a non-empty result alone does not mean the
// whole file was read.
std::vector<Item> ItemsOf(const std::string& path, ReadError* error) {
    std::vector<Item> items;
    ItemReader reader;
    if (!reader.Open(path.c_str(), error)) return items;
    Item item;
    while (reader.Next(&item, error)) items.push_back(item);
    return items;
}

// Planes follow one another within the row, each padded to whole bytes, and plane 0 gives the
// lowest bits of the index. With four 1-bit planes, bits set in planes 0 and 2 give 5. bits must
// divide 8, as a pixel is taken from a single byte.
std::uint32_t IndexAt(const Bytes& row, std::uint16_t width, std::uint8_t planes,
                      std::uint8_t bits, std::uint32_t x) {
    const std::size_t planeRow = (std::size_t{width} * bits + 7) / 8;
    std::uint32_t index = 0;
    for (std::uint32_t p = 0; p < planes; ++p) {
        const std::size_t bit = std::size_t{x} * bits;
        const std::uint8_t byte = row.at(p * planeRow + bit / 8);
        // The leftmost pixel sits in the high bits. With bits = 4, x = 1 starts at bit 4, so the
        // shift is 0 and the low half of byte 0 is taken.
        const unsigned v = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        index |= v << (p * bits);
    }
    return index;
}

// ok turns true only after the last row. If a row fails, the indices of earlier rows remain in the
// result with ok false, so check ok before using them.
Decoded DecodePicture(const std::string& path, std::size_t n) {
    Decoded d;
    std::vector<Picture> pictures;
    if (!ReadPictures(path.c_str(), &pictures, &d.error)) return d;
    if (n >= pictures.size()) {
        d.error.text = "no such picture";
        return d;
    }
    const Picture& p = pictures[n];
    PictureRows rows;
    if (!rows.Open(path.c_str(), p, &d.error)) return d;
    d.width = p.header.width;
    d.height = p.header.height;
    d.planes = rows.Planes();
    d.bits = rows.BitsPerPlane();
    d.colors = rows.Colors();
    Bytes row(static_cast<std::size_t>(rows.RowBytes()));
    for (std::uint32_t y = 0; y < d.height; ++y) {
        if (!rows.Next(row.data(), &d.error)) return d;
        for (std::uint32_t x = 0; x < d.width; ++x) {
            d.indices.push_back(IndexAt(row, d.width, d.planes, d.bits, x));
        }
    }
    d.ok = true;
    return d;
}

// The counts are read before the base class tears down, so they show what the case itself left
// behind.
void RecordCase::TearDown() {
    EXPECT_EQ(hosttest::OpenFiles(), 0u);
    EXPECT_EQ(hosttest::LiveBlocks(), 0u);
    EXPECT_EQ(hosttest::Misuses(), 0u);
    HostCase::TearDown();
}

}  // namespace pcxtest

// Imports arbitrary bytes as a PCX file twice: into a new record file, and
// appended to an existing one. After each import the host must hold nothing
// (files, blocks, locks, temporary files), no call may have misused it, the
// existing file must still begin with its bytes, and both imports must end
// alike. A new record file from a successful import must read back whole. A
// true-colour file, which the filter refuses, is also converted the way
// convert does it without the filter.
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "hostcore/hostcore.h"
#include "hostcore/records.h"
#include "hostcore/testing.h"
#include <png.h>

#include "pcx/format.h"
#include "pcxtest.h"
#include "pipeline/truecolor.h"

namespace {

// A hostile header may declare 14 planes of 65535 x 65535 pixels; the host's
// bound on temporary files keeps each import to a small raster. Every byte
// of raster costs the decoder and the encoder some 60 ns under the
// sanitizers, so most inputs get the small bound; one in MiddleShare, chosen
// by a hash of its bytes (the same input always gets the same), gets room for
// several segments and the write-behind, and one in LargeShare room for the
// encoder's worker threads.
constexpr std::uint64_t RasterLimit = 64u << 10;
constexpr std::uint64_t MiddleRasterLimit = 384u << 10;
constexpr std::uint64_t LargeRasterLimit = 1u << 20;
constexpr std::uint32_t MiddleShare = 8;
constexpr std::uint32_t LargeShare = 32;

std::uint32_t HashOf(const std::uint8_t* data, std::size_t size) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}
// Rows are read back only up to this much decoded data.
constexpr std::uint64_t ReadBackLimit = 4u << 20;
// Each encoded row costs a dozen host calls and a read window of twice
// bytesPerLine: a 200-byte file can ask for seconds of work under the
// sanitizers. A header that declares more than WorkLimit runs with a raster
// bound of BombRasterLimit, which stops the decode within a few rows, so that
// the refusal of a bomb is fuzzed too and costs no more than a small image.
// The limits keep the slowest inputs to a few milliseconds, so that the
// fuzzer's time goes to many inputs.
constexpr std::uint64_t WorkLimit = 1u << 20;
constexpr std::uint64_t BombRasterLimit = 64u << 10;
constexpr std::uint64_t SkippedWork = 2u << 20;
constexpr std::uint64_t WorkPerRow = 1024;

struct Work {
    std::uint64_t declared;  // as the header says
    std::uint64_t bounded;   // with the raster bound of a bomb
};

// Two kinds of row no raster bound can stop: rows of no pixels (a width that
// wraps to 0) write nothing to the raster, and the encoder fills a bilevel
// raster that ends early up to the declared height. What they cost counts
// in full, and a header whose work even then passes SkippedWork is skipped:
// the bomb and hostile-file tests cover it. A refused header costs nothing.
Work WorkOf(const std::uint8_t* data, std::size_t size) {
    if (size < PcxHeaderSize) return {0, 0};
    PcxHeader header = ParsePcxHeader(data);
    if (CheckPcxHeader(&header).status != 0) return {0, 0};
    const std::uint64_t width = ImageWidth(header);
    const std::uint64_t height = ImageHeight(header);
    const std::uint64_t planes = EncodedRowsPerLine(header);
    const std::uint64_t bits = header.bitsPerPixel > 1 ? header.bitsPerPixel : 1;
    const std::uint64_t perRow = 2 * std::uint64_t{header.bytesPerLine} + width + WorkPerRow;
    const std::uint64_t rows = planes * height;
    // The fewest raster bytes a row of the image may take.
    const std::uint64_t rowBytes = (width * bits + 7) / 8;
    const std::uint64_t rowsDecoded =
        rowBytes == 0 ? rows : std::min(rows, BombRasterLimit / rowBytes + 1);
    const std::uint64_t filled = planes == 1 && bits == 1 ? height * (rowBytes + WorkPerRow / 4) : 0;
    return {rows * perRow, rowsDecoded * perRow + filled};
}

// Lives as long as the process; removed at its exit.
pcxtest::PrivateFolder* folder = nullptr;
std::string inputPath;
std::string createdPath;
std::string appendedPath;
HostModule messages = 0;

// Odd, so that the appended picture starts after a pad byte.
const std::uint8_t Existing[] = {0x01, 0x00, 0x99, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x7A,
                                 0x7B, 0x7C, 0x7D, 0x7E, 0x7F, 0x80, 0x81, 0x82};

[[noreturn]] void Fail(const char* what, Status status) {
    std::fprintf(stderr, "fuzz_import: %s (status 0x%04X)\n", what, status);
    std::abort();
}

void Check(bool ok, const char* what, Status status) {
    if (!ok) Fail(what, status);
}

void CheckHostClean(Status status) {
    Check(hosttest::OpenFiles() == 0, "a file was left open", status);
    Check(hosttest::LiveBlocks() == 0, "a memory block was left allocated", status);
    Check(hosttest::LockedBlocks() == 0, "a memory block was left locked", status);
    Check(hosttest::Misuses() == 0, "the host was misused", status);
    Check(hosttest::TempFilesOnDisk() == 0, "a temporary file was not deleted", status);
    // Only the filter's and the encoder's failures are reported (bit 15).
    const std::uint8_t package = PackageOf(status);
    const bool ours = package == PackageFilter || package == PackageEncoder;
    Check(status == 0 || ((status & StatusReported) != 0) == ours, "bit 15 does not match the package", status);
}

void CheckReadsBack(const std::string& path) {
    using namespace hostcore::records;
    std::vector<Picture> pictures;
    ReadError error;
    if (!ReadPictures(path.c_str(), &pictures, &error)) {
        std::fprintf(stderr, "fuzz_import: %s\n", error.text.c_str());
        Fail("a successful import wrote a record file that does not read", error.status);
    }
    Check(pictures.size() == 1, "a new record file does not hold one picture", 0);
    PictureRows rows;
    if (!rows.Open(path.c_str(), pictures[0], &error)) {
        std::fprintf(stderr, "fuzz_import: %s\n", error.text.c_str());
        Fail("the picture of a successful import does not open", error.status);
    }
    const std::uint64_t height = pictures[0].header.width == 0 ? 0 : pictures[0].header.height;
    if (height * rows.RowBytes() > ReadBackLimit) return;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(rows.RowBytes()));
    for (std::uint64_t y = 0; y < height; ++y) {
        if (!rows.Next(row.data(), &error)) {
            std::fprintf(stderr, "fuzz_import: %s\n", error.text.c_str());
            Fail("a row of a successful import does not decode", error.status);
        }
    }
}

// A header that convert reads itself, without the filter, is converted too,
// into memory, when its planes fit the raster bound of the import: it must
// end in a PNG of the declared size that libpng reads whole, or in a failure
// that says why. Half the inputs take the one-pass way of --fast.
void CheckTrueColor(const std::uint8_t* data, std::size_t size, std::uint64_t limit, bool fast) {
    if (size < PcxHeaderSize) return;
    const PcxHeader header = ParsePcxHeader(data);
    if (!pcxapp::PlanConversion(header).trueColor) return;
    if (std::uint64_t{ImageHeight(header)} * header.planes * header.bytesPerLine > limit) return;
    pngwriter::MemorySink sink;
    pcxapp::RenderOptions options;
    options.workers = 0;
    options.effort = fast ? pngwriter::MinEffort : pngwriter::DefaultEffort;
    pcxapp::Failure failure;
    if (!pcxapp::ConvertTrueColorTo(inputPath, &sink, "memory", options, &failure)) {
        Check(failure.status != 0 && !failure.text.empty(), "a failed true-colour conversion gave no reason",
              failure.status);
        return;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Check(png_image_begin_read_from_memory(&image, sink.bytes().data(), sink.bytes().size()) != 0,
          "a true-colour conversion wrote no PNG", 0);
    Check(image.width == ImageWidth(header) && image.height == ImageHeight(header),
          "a true-colour PNG is not of the declared size", 0);
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    Check(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0,
          "a true-colour PNG does not read back", 0);
}

void RemoveFolder() { folder->Remove(); }

constexpr const char* MemoryFolder = "/dev/shm";

// The files of one input live in memory where the machine offers a tmpfs:
// creating, truncating and removing them on a disk's file system cost more
// than the import of a small image.
bool InMemory() {
    struct statfs fs {};
    return ::statfs(MemoryFolder, &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
           ::access(MemoryFolder, W_OK | X_OK) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    if (InMemory()) ::setenv("TMPDIR", MemoryFolder, 1);
    // The folder becomes TMPDIR: raster files go there too.
    folder = new pcxtest::PrivateFolder;
    if (!folder->Make("pcx-fuzz-import")) Fail("cannot make a folder", 0);
    inputPath = folder->Path("input.pcx");
    createdPath = folder->Path("created.rec");
    appendedPath = folder->Path("appended.rec");
    messages = hostcore::RegisterStringModule(&ModuleStringTable);
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Work work = WorkOf(data, size);
    const bool bomb = work.declared > WorkLimit;
    if (bomb && work.bounded > SkippedWork) return 0;
    hosttest::Reset();  // also sets the limit back to its default
    const std::uint32_t hash = HashOf(data, size);
    const std::uint64_t limit = bomb                         ? BombRasterLimit
                                : hash % LargeShare == 0  ? LargeRasterLimit
                                : hash % MiddleShare == 0 ? MiddleRasterLimit
                                                          : RasterLimit;
    hostcore::SetTempFileLimit(limit);
    // One worker thread is enough to take the encoder's threaded path; more
    // would only compete with the other fuzzing processes.
    hostcore::SetEncoderWorkers(1);
    hosttest::CaptureDisplay();
    if (!pcxtest::WriteWhole(inputPath, data, size)) Fail("cannot write a file of the fuzzer", 0);

    ::unlink(createdPath.c_str());
    const Status created = ImportPCX(createdPath.c_str(), 1, messages, 0, inputPath.c_str());
    CheckHostClean(created);
    if (created == 0) CheckReadsBack(createdPath);

    if (!pcxtest::WriteWhole(appendedPath, Existing, sizeof Existing))
        Fail("cannot write a file of the fuzzer", 0);
    const Status appended = ImportPCX(appendedPath.c_str(), 0, messages, 0, inputPath.c_str());
    CheckHostClean(appended);
    const std::vector<std::uint8_t> after = pcxtest::ReadWhole(appendedPath);
    Check(after.size() >= sizeof Existing && std::memcmp(after.data(), Existing, sizeof Existing) == 0,
          "appending changed the earlier bytes of the record file", appended);
    Check(created == appended, "creating and appending ended differently", appended);
    CheckTrueColor(data, size, limit, hash % 2 == 0);
    return 0;
}

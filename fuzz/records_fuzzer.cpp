// Reads arbitrary bytes as a record file: every item, every picture and its
// rows, and renders the pictures as PNG into one file that each run replaces.
// Whatever the bytes, the reader must refuse them with a status or read them;
// a render must leave a PNG exactly when it succeeds.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hostcore/records.h"
#include "pcxtest.h"
#include "pipeline/render.h"

namespace {

// Pictures rendered per input; the rest are only read.
constexpr std::size_t RenderedPictures = 2;

// Lives as long as the process; removed at its exit.
pcxtest::PrivateFolder* folder = nullptr;
std::string recordsPath;
std::string pngPath;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_records: %s\n", what);
    std::abort();
}

void RemoveFolder() { folder->Remove(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    folder = new pcxtest::PrivateFolder;
    if (!folder->Make("pcx-fuzz-records")) Fail("cannot make a folder");
    recordsPath = folder->Path("input.rec");
    pngPath = folder->Path("out.png");
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hostcore::records;
    if (!pcxtest::WriteWhole(recordsPath, data, size)) Fail("cannot write a file of the fuzzer");

    // Every item, each inside the file and after the one before.
    ItemReader items;
    ReadError error;
    if (items.Open(recordsPath.c_str(), &error)) {
        Item item;
        std::uint64_t next = 0;
        while (items.Next(&item, &error)) {
            if (item.offset < next || item.length == 0) Fail("the items do not move forward");
            if (item.offset + item.length > size) Fail("an item reaches past the end of the file");
            next = item.offset + item.length;
        }
    }

    std::vector<Picture> pictures;
    if (!ReadPictures(recordsPath.c_str(), &pictures, &error)) {
        if (error.status == 0) Fail("a refused file has no status");
        return 0;
    }
    for (const Picture& picture : pictures) {
        PictureRows rows;
        if (!rows.Open(recordsPath.c_str(), picture, &error)) {
            if (error.status == 0) Fail("a refused picture has no status");
            continue;
        }
        std::vector<std::uint8_t> row(static_cast<std::size_t>(rows.RowBytes()));
        const std::uint32_t height = picture.header.width == 0 ? 0 : picture.header.height;
        for (std::uint32_t y = 0; y < height; ++y) {
            if (!rows.Next(row.data(), &error)) {
                if (error.status == 0) Fail("a refused row has no status");
                break;
            }
        }
    }

    for (std::size_t n = 1; n <= pictures.size() && n <= RenderedPictures; ++n) {
        pcxapp::Failure failure;
        const bool rendered = pcxapp::RenderPicture(recordsPath, static_cast<unsigned>(n), pngPath, &failure);
        if (rendered != pcxtest::Exists(pngPath)) Fail("a PNG is missing after a render, or left after a failed one");
        if (!rendered && failure.status == 0) Fail("a failed render has no status");
        ::unlink(pngPath.c_str());
    }
    return 0;
}

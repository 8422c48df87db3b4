// Reads arbitrary bytes as a record file: every item, every picture and its
// rows, and renders the pictures as PNG into one file that each run replaces.
// Whatever the bytes, the reader must refuse them with a status or read them;
// a render must leave a PNG exactly when it succeeds.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hostcore/records.h"
#include "render.h"

namespace {

// Pictures rendered per input; the rest are only read.
constexpr std::size_t RenderedPictures = 2;

std::string folder;
std::string recordsPath;
std::string pngPath;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_records: %s\n", what);
    std::abort();
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot write a file of the fuzzer");
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) Fail("cannot write a file of the fuzzer");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void RemoveFolder() {
    ::unlink(recordsPath.c_str());
    ::unlink(pngPath.c_str());
    ::rmdir(folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pcx-fuzz-records-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) Fail("cannot make a folder");
    folder = templ;
    recordsPath = folder + "/input.rec";
    pngPath = folder + "/out.png";
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hostcore::records;
    WriteFile(recordsPath, data, size);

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
        if (rendered != Exists(pngPath)) Fail("a PNG is missing after a render, or left after a failed one");
        if (!rendered && failure.status == 0) Fail("a failed render has no status");
        ::unlink(pngPath.c_str());
    }
    return 0;
}

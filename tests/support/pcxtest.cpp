/*
 * Builds PCX test data and gives tests a controlled place to put it. HeaderBytes output is joined
 * by Concat to rows encoded by Literal or RunsOfOne, and the result is written out whole.
 * PrivateFolder and FileSizeLimit change state of the whole process (TMPDIR, the SIGXFSZ action,
 * the file size limit) and put the saved values back afterwards.
 */
#include "pcxtest.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace pcxtest {

// A file that cannot be opened gives the same empty result as an empty file, and a read error
// returns the bytes read before it.
Bytes ReadWhole(const std::string& path) {
    Bytes bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

bool WriteWhole(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    // The close comes first in the expression, so the descriptor is released even after a failed
    // write.
    return ::close(fd) == 0 && ok;
}

bool WriteWhole(const std::string& path, const Bytes& bytes) {
    return WriteWhole(path, bytes.data(), bytes.size());
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::uint16_t U16(const Bytes& b, std::size_t at) {
    // Low byte first: 0x34, 0x12 gives 0x1234. An offset past the end throws from at().
    return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

std::uint32_t U32(const Bytes& b, std::size_t at) {
    return std::uint32_t{U16(b, at)} | std::uint32_t{U16(b, at + 2)} << 16;
}

void PutU16(Bytes* b, std::size_t at, std::uint16_t v) {
    b->at(at) = static_cast<std::uint8_t>(v);
    b->at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(Bytes* b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b->at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes Pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    // A xorshift generator, so the same seed gives the same bytes on every run.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x >> 8);
    }
    return b;
}

Bytes HeaderBytes(const PcxFields& pcx) {
    Bytes h(PcxHeaderBytes, 0);
    h[0] = pcx.manufacturer;
    h[1] = pcx.version;
    h[2] = pcx.encoding;
    h[3] = pcx.bitsPerPixel;
    PutU16(&h, 4, pcx.xMin);
    PutU16(&h, 6, pcx.yMin);
    PutU16(&h, 8, pcx.xMax);
    PutU16(&h, 10, pcx.yMax);
    PutU16(&h, 12, pcx.hDpi);
    PutU16(&h, 14, pcx.vDpi);
    // Bytes given in colorMap win; the others take the ramp, from 1 at offset 16 to 48 at offset
    // 63, or stay 0.
    for (std::size_t i = 0; i < 48; ++i) {
        if (i < pcx.colorMap.size()) {
            h[16 + i] = pcx.colorMap[i];
        } else if (pcx.rampMap) {
            h[16 + i] = static_cast<std::uint8_t>(i + 1);
        }
    }
    h[65] = pcx.planes;
    PutU16(&h, 66, pcx.bytesPerLine);
    PutU16(&h, 68, pcx.paletteInfo);
    return h;
}

PcxFields Image(std::uint8_t version, std::uint8_t bitsPerPixel, std::uint8_t planes,
                std::uint16_t width, std::uint16_t height, std::uint16_t bytesPerLine) {
    PcxFields pcx;
    pcx.version = version;
    pcx.bitsPerPixel = bitsPerPixel;
    pcx.planes = planes;
    // The bounds are inclusive: a width of 16 gives xMax 15.
    pcx.xMax = static_cast<std::uint16_t>(width - 1);
    pcx.yMax = static_cast<std::uint16_t>(height - 1);
    pcx.bytesPerLine = bytesPerLine;
    return pcx;
}

Bytes Literal(const Bytes& decoded) {
    Bytes encoded;
    for (std::uint8_t b : decoded) {
        // A byte with both top bits set would be read as a run count, so 0xC5 goes out as 0xC1
        // 0xC5, while 0x3F stands alone.
        if (b >= 0xC0) encoded.push_back(0xC1);
        encoded.push_back(b);
    }
    return encoded;
}

Bytes RunsOfOne(const Bytes& decoded) {
    Bytes encoded;
    for (std::uint8_t b : decoded) {
        encoded.push_back(0xC1);
        encoded.push_back(b);
    }
    return encoded;
}

std::string FixturePath(const std::string& name) {
    return std::string(PCX_FIXTURES_DIR) + "/" + name;
}

bool PrivateFolder::Make(const std::string& prefix) {
    // Removing an earlier folder also restores TMPDIR, so the value saved next is the outer one.
    Remove();
    const char* base = std::getenv("TMPDIR");
    hadTmp_ = base != nullptr;
    savedTmp_ = hadTmp_ ? base : "";
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp fills in the name in place. On failure dir_ stays empty and TMPDIR is untouched, so
    // a later Remove has nothing to undo.
    if (::mkdtemp(templ.data()) == nullptr) return false;
    dir_ = templ;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    return true;
}

void PrivateFolder::Remove() {
    if (dir_.empty()) return;
    if (hadTmp_) {
        ::setenv("TMPDIR", savedTmp_.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
}

std::string PrivateFolder::Put(const std::string& name, const Bytes& bytes) const {
    const std::string path = Path(name);
    (void)WriteWhole(path, bytes);
    return path;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    // Writing past the limit raises SIGXFSZ, which by default ends the process; with it ignored,
    // the write fails with an error instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &savedAction_);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit limit = saved_;
    // Only the soft limit is lowered; with the hard limit kept, the destructor can raise it again
    // without privileges.
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &savedAction_, nullptr);
}

}  // namespace pcxtest

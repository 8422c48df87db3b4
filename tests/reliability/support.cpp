#include "support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>

#include "entry/entry.h"
#include "hostcore/hostcore.h"
#include "pcx/pcx.h"

namespace reltest {

Bytes ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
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

Bytes Pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x >> 8);
    }
    return b;
}

Bytes HeaderBytes(const Pcx& pcx) {
    Bytes h(128, 0);
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        h[at] = static_cast<std::uint8_t>(v);
        h[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    h[0] = pcx.manufacturer;
    h[1] = pcx.version;
    h[2] = pcx.encoding;
    h[3] = pcx.bitsPerPixel;
    put16(4, pcx.xMin);
    put16(6, pcx.yMin);
    put16(8, pcx.xMax);
    put16(10, pcx.yMax);
    for (std::size_t i = 0; i < pcx.colorMap.size() && i < 48; ++i) h[16 + i] = pcx.colorMap[i];
    h[65] = pcx.planes;
    put16(66, pcx.bytesPerLine);
    return h;
}

Pcx Sized(std::uint8_t version, std::uint8_t bitsPerPixel, std::uint8_t planes, std::uint16_t width,
          std::uint16_t height, std::uint16_t bytesPerLine) {
    Pcx pcx;
    pcx.version = version;
    pcx.bitsPerPixel = bitsPerPixel;
    pcx.planes = planes;
    pcx.xMax = static_cast<std::uint16_t>(width - 1);
    pcx.yMax = static_cast<std::uint16_t>(height - 1);
    pcx.bytesPerLine = bytesPerLine;
    return pcx;
}

Bytes RunsOfOne(const Bytes& decoded) {
    Bytes encoded;
    for (std::uint8_t b : decoded) {
        encoded.push_back(0xC1);
        encoded.push_back(b);
    }
    return encoded;
}

Bytes Literal(const Bytes& decoded) {
    Bytes encoded;
    for (std::uint8_t b : decoded) {
        if (b >= 0xC0) encoded.push_back(0xC1);
        encoded.push_back(b);
    }
    return encoded;
}

HostModule FilterMessages() {
    static const HostModule module = hostcore::RegisterStringModule(&ModuleStringTable);
    return module;
}

Leftovers Left() {
    return {hosttest::OpenFiles(), hosttest::LiveBlocks(), hosttest::LockedBlocks(),
            hosttest::Misuses(), hosttest::TempFilesOnDisk()};
}

bool operator==(const Leftovers& a, const Leftovers& b) {
    return a.openFiles == b.openFiles && a.liveBlocks == b.liveBlocks &&
           a.lockedBlocks == b.lockedBlocks && a.misuses == b.misuses && a.tempFiles == b.tempFiles;
}

void PrintTo(const Leftovers& l, std::ostream* os) {
    *os << "{files " << l.openFiles << ", blocks " << l.liveBlocks << ", locked " << l.lockedBlocks
        << ", misuses " << l.misuses << ", temp files " << l.tempFiles << "}";
}

void ReliabilityTest::SetUp() {
    const char* base = std::getenv("TMPDIR");
    hadTmp_ = base != nullptr;
    savedTmp_ = hadTmp_ ? base : "";
    std::string templ = std::filesystem::temp_directory_path().string() + "/pcx-reliability-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    hosttest::Reset();
    DecodeCursor = InputCursor{};
    ColorTable = ColorTableBlock{};
}

void ReliabilityTest::TearDown() {
    EXPECT_EQ(Left(), Leftovers{});
    hosttest::Reset();
    if (hadTmp_) {
        ::setenv("TMPDIR", savedTmp_.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string ReliabilityTest::Put(const std::string& name, const Bytes& bytes) {
    const std::string path = Path(name);
    WriteWhole(path, bytes);
    return path;
}

}  // namespace reltest

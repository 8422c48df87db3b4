// What every test, fuzz target and benchmark shares: bytes and whole files,
// one generator of arbitrary bytes, PCX files built from header fields, the
// fixture folder, and a private folder that is $TMPDIR while it lives.
// Nothing here links the host or the filter.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace pcxtest {

using Bytes = std::vector<std::uint8_t>;

// ---- Bytes and files --------------------------------------------------------

// The whole file; empty when it cannot be read.
Bytes ReadWhole(const std::string& path);
// Creates or empties the file and writes the bytes; false when that fails.
bool WriteWhole(const std::string& path, const std::uint8_t* data, std::size_t size);
bool WriteWhole(const std::string& path, const Bytes& bytes);
bool Exists(const std::string& path);
Bytes Concat(std::initializer_list<Bytes> parts);
std::uint16_t U16(const Bytes& b, std::size_t at);
std::uint32_t U32(const Bytes& b, std::size_t at);
void PutU16(Bytes* b, std::size_t at, std::uint16_t v);
void PutU32(Bytes* b, std::size_t at, std::uint32_t v);

// n bytes of a fixed pseudo-random sequence, the same for the same seed.
Bytes Pattern(std::size_t n, std::uint32_t seed = 1);

// ---- PCX files --------------------------------------------------------------

inline constexpr std::size_t PcxHeaderBytes = 128;

// The header fields the tests vary; the bytes not named here are 0. The
// defaults are an image of 8 x 1 pixels of one bit, one byte a line.
struct PcxFields {
    std::uint8_t manufacturer = 10;
    std::uint8_t version = 5;
    std::uint8_t encoding = 1;
    std::uint8_t bitsPerPixel = 1;
    std::uint16_t xMin = 0;
    std::uint16_t yMin = 0;
    std::uint16_t xMax = 7;
    std::uint16_t yMax = 0;
    std::uint16_t hDpi = 0;
    std::uint16_t vDpi = 0;
    // The first bytes of the header's colour map (at most 48); the others
    // are i + 1 for byte i, so that every entry differs, unless rampMap is
    // false, when they are 0.
    Bytes colorMap;
    bool rampMap = true;
    std::uint8_t planes = 1;
    std::uint16_t bytesPerLine = 1;
    std::uint16_t paletteInfo = 0;
};
// The 128 bytes of the file header.
Bytes HeaderBytes(const PcxFields& pcx);
// A header for an image of width x height, first pixel at (0, 0).
PcxFields Image(std::uint8_t version, std::uint8_t bitsPerPixel, std::uint8_t planes,
                std::uint16_t width, std::uint16_t height, std::uint16_t bytesPerLine);

// Run-length encodes decoded bytes as the simplest writer would: bytes from
// 0xC0 up as runs of one, the rest as literals.
Bytes Literal(const Bytes& decoded);
// Every decoded byte as a run of one (two encoded bytes each).
Bytes RunsOfOne(const Bytes& decoded);

// The path of a file of the fixture folder, tests/fixtures.
std::string FixturePath(const std::string& name);

// ---- A private folder --------------------------------------------------------

// A new folder under $TMPDIR (or /tmp), which becomes $TMPDIR until the
// folder is removed with all it holds; $TMPDIR is then as it was.
class PrivateFolder {
public:
    PrivateFolder() = default;
    ~PrivateFolder() { Remove(); }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // False when the folder cannot be made.
    bool Make(const std::string& prefix);
    void Remove();

    const std::string& Dir() const { return dir_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Writes bytes to a file of the folder and returns its path.
    std::string Put(const std::string& name, const Bytes& bytes) const;

private:
    std::string dir_;
    std::string savedTmp_;
    bool hadTmp_ = false;
};

// ---- A file-size limit -------------------------------------------------------

// While it lives the process may write no file past `bytes`, and a write
// past it fails with EFBIG instead of raising SIGXFSZ: a full disk without
// root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

private:
    struct rlimit saved_ {};
    struct sigaction savedAction_ {};
    bool ok_ = false;
};

}  // namespace pcxtest

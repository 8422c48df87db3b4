// The floor of the benchmarks: the least a PCX reader can do. It reads the
// file once, front to back, in large blocks, decodes each encoded row with
// one plain loop and writes the raw rows once, in large blocks, in the
// layouts the import's raster file uses (bilevel rows, one byte per pixel,
// plane rows). It checks no more of the header than it needs.
//
//   pcxbench_floor INPUT.pcx OUTPUT      OUTPUT may be /dev/null

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "floor_rle.h"

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

// Blocks are left uncleared, so a small file touches only the pages it uses.
using Block = std::unique_ptr<std::uint8_t[]>;

class Input {
public:
    explicit Input(int fd) : fd_(fd), buffer_(new std::uint8_t[kBlock]), p(buffer_.get()), end(p) {}

private:
    int fd_;
    Block buffer_;
    bool failed_ = false;

public:
    // The bytes read and not yet consumed.
    const std::uint8_t* p;
    const std::uint8_t* end;

    // Keeps the unconsumed bytes and reads behind them; false when nothing
    // more came (end of file or an error, told apart by failed()).
    bool Refill() {
        const auto kept = static_cast<std::size_t>(end - p);
        std::memmove(buffer_.get(), p, kept);
        ssize_t got = 0;
        do {
            got = ::read(fd_, buffer_.get() + kept, kBlock - kept);
        } while (got < 0 && errno == EINTR);
        failed_ = got < 0;
        p = buffer_.get();
        end = p + kept + (got > 0 ? static_cast<std::size_t>(got) : 0);
        return got > 0;
    }
    bool failed() const { return failed_; }
};

class Output {
public:
    explicit Output(int fd) : fd_(fd), buffer_(new std::uint8_t[kBlock]) {}

    // Room for size bytes (at most a row, far less than a block) at the end
    // of the buffer, flushing first if need be.
    std::uint8_t* Reserve(std::size_t size) {
        if (kBlock - used_ < size) {
            Flush();
        }
        return buffer_.get() + used_;
    }
    void Commit(std::size_t size) { used_ += size; }

    bool Flush() {
        std::size_t done = 0;
        while (done < used_ && !failed_) {
            const ssize_t put = ::write(fd_, buffer_.get() + done, used_ - done);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            failed_ = put <= 0;
            done += put > 0 ? static_cast<std::size_t>(put) : 0;
        }
        used_ = 0;
        return !failed_;
    }

private:
    int fd_;
    Block buffer_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

std::uint16_t Le16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

enum class Layout : std::uint8_t { Bilevel, Packed, Planes };

struct Image {
    Layout layout;
    std::uint32_t width;       // pixels, 16-bit edges wrap as the import's do
    std::uint32_t height;
    std::uint32_t planes;
    std::uint32_t bitsPerPixel;
    std::size_t bytesPerLine;
    std::size_t rowSize;       // bytes written per plane row, or per scan line when packed
};

bool ParseHeader(const std::array<std::uint8_t, 128>& h, Image& image) {
    if (h[0] != 10 || h[2] != 1) {
        return false;
    }
    image.width = static_cast<std::uint16_t>(Le16(&h[8]) - Le16(&h[4]) + 1);
    image.height = static_cast<std::uint16_t>(Le16(&h[10]) - Le16(&h[6]) + 1);
    image.bitsPerPixel = h[3];
    image.planes = h[1] == 0 ? 1U : h[65];
    image.bytesPerLine = Le16(&h[66]);
    const std::size_t evenWidth = image.width + (image.width & 1U);
    const std::uint32_t bits = image.bitsPerPixel;
    if (bits != 0 && bits != 1 && bits != 2 && bits != 4 && bits != 8) {
        return false;
    }
    if (image.planes > 1) {
        image.layout = Layout::Planes;
        image.rowSize = (evenWidth * image.bitsPerPixel + 7) / 8;
    } else if (image.bitsPerPixel <= 1 && image.planes == 1) {
        image.layout = Layout::Bilevel;
        image.rowSize = (evenWidth + 7) / 8;
    } else if (bits != 0) {
        image.layout = Layout::Packed;
        image.rowSize = image.width;
    } else {
        return false;
    }
    return true;
}

// Pixels of fewer than 8 bits, one byte each; pixels the row cannot hold
// keep their earlier values.
void Unpack(const std::uint8_t* in, std::size_t inSize, std::uint32_t bits, std::uint8_t* out,
            std::size_t width) {
    const std::size_t perByte = 8 / bits;
    const std::size_t count = std::min(width, inSize * perByte);
    const auto mask = static_cast<std::uint8_t>((1U << bits) - 1);
    for (std::size_t i = 0; i < count; ++i) {
        const auto shift = static_cast<unsigned>(8 - bits - (i % perByte) * bits);
        out[i] = static_cast<std::uint8_t>((in[i / perByte] >> shift) & mask);
    }
}

int Run(int in, int out) {
    std::array<std::uint8_t, 128> header{};
    if (::read(in, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        std::fputs("pcxbench_floor: no PCX header\n", stderr);
        return 1;
    }
    Image image{};
    if (!ParseHeader(header, image)) {
        std::fputs("pcxbench_floor: not a PCX layout this program decodes\n", stderr);
        return 1;
    }

    const std::size_t len = image.bytesPerLine;
    // Rows are decoded over the row before, as the import does; bytes that
    // bytesPerLine cannot reach stay 0.
    std::vector<std::uint8_t> row(std::max(len, image.rowSize));
    std::vector<std::uint8_t> pixels(image.layout == Layout::Packed ? image.width : 0);
    const std::size_t rows = std::size_t{image.height} * (image.layout == Layout::Planes ? image.planes : 1);
    const bool unpack = image.layout == Layout::Packed && image.bitsPerPixel < 8;

    Input input(in);
    Output output(out);
    pcxfloor::Carry carry;
    for (std::size_t r = 0; r < rows; ++r) {
        std::size_t produced = pcxfloor::TakeCarry(row.data(), len, carry);
        while (produced < len) {
            produced = pcxfloor::DecodeSpan(input.p, input.end, row.data(), produced, len, carry);
            if (produced < len && !input.Refill()) {
                break;  // the input ends inside this row: the rest keeps its bytes
            }
        }
        if (input.failed()) {
            std::perror("pcxbench_floor: read");
            return 1;
        }
        if (unpack) {
            Unpack(row.data(), len, image.bitsPerPixel, pixels.data(), pixels.size());
            std::memcpy(output.Reserve(pixels.size()), pixels.data(), pixels.size());
        } else {
            std::memcpy(output.Reserve(image.rowSize), row.data(), image.rowSize);
        }
        output.Commit(image.rowSize);
    }
    if (!output.Flush()) {
        std::perror("pcxbench_floor: write");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: pcxbench_floor INPUT.pcx OUTPUT\n", stderr);
        return 2;
    }
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::perror(argv[1]);
        return 1;
    }
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        std::perror(argv[2]);
        ::close(in);
        return 1;
    }
    const int status = Run(in, out);
    ::close(in);
    if (::close(out) != 0 && status == 0) {
        std::perror(argv[2]);
        return 1;
    }
    return status;
}

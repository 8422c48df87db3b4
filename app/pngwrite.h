// PNG written from rows, as small as the colours allow: the layout chosen
// from the colours the picture uses, a filter chosen per row, and deflate
// spread over worker threads in chunks that join into one zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pcxapp {

// Where a PNG's bytes go: a stream or a descriptor opened by the caller.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all of it; false, with errno set, when it could not.
    virtual bool Write(const void* data, std::size_t size) = 0;
};

class StdioSink final : public ByteSink {
public:
    explicit StdioSink(std::FILE* stream) : stream_(stream) {}
    bool Write(const void* data, std::size_t size) override;

private:
    std::FILE* stream_;
};

// Writes straight to a descriptor (a pipe, a device, a file), in large
// pieces; Flush at the end.
class FdSink final : public ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    ~FdSink() override = default;
    bool Write(const void* data, std::size_t size) override;
    bool Flush();

private:
    bool WriteOut(const std::uint8_t* data, std::size_t size);
    int fd_;
    std::vector<std::uint8_t> buffer_;
};

// How the pixels are stored in the PNG.
struct PngLayout {
    enum class Kind : std::uint8_t { Gray, Palette, Rgb };
    Kind kind = Kind::Gray;
    int depth = 8;                      // bits per sample: 1, 2, 4 or 8
    std::vector<std::uint8_t> palette;  // RGB triples, Palette only
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Bytes of one PNG row without its filter byte.
    std::size_t RowBytes() const;
    // Bytes a filter looks back over.
    std::size_t FilterStride() const;
};

// Picks the smallest layout for the colours used: `colors` holds the RGB
// triple of every colour that occurs (distinct), `rgbAllowed` whether a
// picture of more than 256 colours may be written (else it must not have
// more). Fills `layout` (kind, depth, palette; width and height stay) and,
// for every colour in order, the sample it is written as (a palette index,
// a grey level at the layout's depth, or the colour's own index for RGB).
void ChooseLayout(const std::vector<std::uint32_t>& colors, PngLayout* layout,
                  std::vector<std::uint8_t>* samples);

// Row filters.
enum class FilterRule : std::uint8_t {
    Adaptive,  // per row, the least sum of absolute differences of the five filters
    None,
    Sub,
    Up,
    Average,
    Paeth,
};

struct DeflateSettings {
    int level = 9;
    // zlib strategies tried in turn on each chunk, the smallest result kept;
    // the filtered bytes are the same whichever wins.
    std::vector<int> strategies = {0};
    // The strategies after the first are tried only where the first made
    // the chunk smaller than this fraction of it.
    double retryBelow = 1.0;
    // zlib's search (deflateTune) in place of the level's own; chain 0: the
    // level's.
    struct Search {
        int good = 0;
        int lazy = 0;
        int nice = 0;
        int chain = 0;
    } search;
};

// Starts a worker thread; throws (std::system_error, as std::thread does)
// when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

struct PngWriterOptions {
    FilterRule filter = FilterRule::Adaptive;
    DeflateSettings deflate;
    unsigned workers = 0;              // deflate threads besides the caller; 0: none
    std::size_t chunkBytes = 128 * 1024;  // about this many filtered bytes per chunk of deflate
    // Pictures whose filtered rows are at most this many bytes are kept whole
    // and compressed several ways, the smallest kept.
    std::size_t trialBytes = 16 * 1024;
    // The search those trials are ranked by; the winner is then compressed
    // at zlib's longest. Chain 0: every trial at the longest.
    DeflateSettings::Search trialSearch;
    ThreadStarter startThread;         // empty: std::thread
};

// Streams rows into a PNG. Begin writes the header chunks; each Row is one
// PNG row of layout.RowBytes() bytes (pixels packed at the layout's depth,
// the bits past the width 0); End writes the rest. A false return means the
// sink failed (errno tells why) or memory ran out (Error() says which).
class PngWriter {
public:
    PngWriter(ByteSink* sink, PngWriterOptions options);
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    bool Begin(const PngLayout& layout);
    bool Row(const std::uint8_t* row);
    bool End();
    // Why the last call failed.
    const std::string& Error() const { return error_; }
    // Worker threads that started.
    unsigned WorkersStarted() const;

private:
    class Impl;
    Impl* impl_;
    std::string error_;
};

// Filters one row into out (1 + row bytes: the filter type, then the bytes).
// prev is the row above unfiltered, nullptr for the first row.
void FilterRow(FilterRule rule, const std::uint8_t* row, const std::uint8_t* prev, std::size_t bytes,
               std::size_t stride, std::uint8_t* out);

}  // namespace pcxapp

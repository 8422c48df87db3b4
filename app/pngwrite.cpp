/*
 * Turns rows of samples into a PNG: it picks a layout from the colours, filters the rows, deflates
 * them and writes the chunks to a sink. Begin writes the header and chooses between keeping a
 * small picture whole, for End to try each rule and strategy on, and a ring of chunk slots. In the
 * ring, Row fills a slot, Dispatch passes it to a worker or compresses it on the spot, and Retire
 * writes finished slots in picture order. Only the caller's thread writes to the sink; workers get
 * slots through a queue under one mutex. Begin, the rows and End must come in that order.
 */
#include "pngwrite.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace pcxapp {

bool StdioSink::Write(const void* data, std::size_t size) {
    if (size == 0) return true;
    // Cleared first so that an old error is not taken for this one. Where a short fwrite sets
    // none, EIO stands in, so a failure has an errno.
    errno = 0;
    if (std::fwrite(data, 1, size, stream_) == size) return true;
    if (errno == 0) errno = EIO;
    return false;
}

// A descriptor may take fewer bytes than offered, so the loop moves on by what was taken until
// nothing is left. A call interrupted by a signal is repeated.
bool FdSink::WriteOut(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Without this, a descriptor that takes nothing would keep the loop running forever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Small pieces gather in buffer_, so true may mean only that the bytes are held; an error in
// writing them shows up in a later Write or Flush. With 200 KiB held, a piece of 100 KiB first
// sends the 200 and is then held itself.
bool FdSink::Write(const void* data, std::size_t size) {
    constexpr std::size_t Buffer = 256 * 1024;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (buffer_.size() + size <= Buffer) {
        buffer_.insert(buffer_.end(), bytes, bytes + size);
        return true;
    }
    // What is held goes out first, or a large piece would overtake it.
    if (!Flush()) return false;
    if (size >= Buffer) return WriteOut(bytes, size);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    return true;
}

// The buffer is emptied even after a failure, since part of it may already be out and a second
// attempt would repeat those bytes.
bool FdSink::Flush() {
    const bool ok = WriteOut(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
}

// Bits rounded up to whole bytes: 10 pixels at depth 1 take (10 + 7) / 8 = 2 bytes.
std::size_t PngLayout::RowBytes() const {
    const std::size_t channels = kind == Kind::Rgb ? 3 : 1;
    return (std::size_t{width} * channels * static_cast<unsigned>(depth) + 7) / 8;
}

// The distance to the byte that filters treat as the left neighbour: 3 for RGB at depth 8, and 1
// where several pixels share a byte.
std::size_t PngLayout::FilterStride() const {
    const std::size_t channels = kind == Kind::Rgb ? 3 : 1;
    return std::max<std::size_t>(1, channels * static_cast<unsigned>(depth) / 8);
}

namespace {

// Palette depths that PNG allows: 5 colours need 4 bits. Counts over 256 also give 8, so the
// caller has to rule them out.
int DepthFor(std::size_t count) {
    if (count <= 2) return 1;
    if (count <= 4) return 2;
    if (count <= 16) return 4;
    return 8;
}

// The least grey depth whose levels hold every grey exactly.
int GreyDepthFor(const std::vector<std::uint32_t>& colors) {
    // Levels lie 255, 85, 17 or 1 apart at depths 1, 2, 4 and 8. Grey 85 raises the depth to 2,
    // and 34 then raises it to 4. Each step divides the one before, so greys already checked still
    // fit.
    int depth = 1;
    for (const std::uint32_t c : colors) {
        const unsigned v = c & 0xFF;
        while (depth < 8 && v % (255u / ((1u << depth) - 1)) != 0) depth *= 2;
    }
    return depth;
}

}  // namespace

// Colours are 0xRRGGBB. For each one, samples receives the grey level or palette index that stands
// for it; for RGB it stays zero.
void ChooseLayout(const std::vector<std::uint32_t>& colors, PngLayout* layout,
                  std::vector<std::uint8_t>* samples) {
    samples->assign(colors.size(), 0);
    layout->palette.clear();
    const bool grey = std::all_of(colors.begin(), colors.end(), [](std::uint32_t c) {
        return (c >> 16 & 0xFF) == (c & 0xFF) && (c >> 8 & 0xFF) == (c & 0xFF);
    });
    // Greys 0, 17 and 34 need depth 4 as levels but only 2 as a palette of three, so they become a
    // palette.
    const int greyDepth = grey ? GreyDepthFor(colors) : 8;
    // Grey rows carry no table and filter along the levels themselves; a
    // palette wins only where it packs more pixels into a byte.
    if (grey && (colors.size() > 256 || greyDepth <= DepthFor(colors.size()))) {
        layout->kind = PngLayout::Kind::Gray;
        layout->depth = greyDepth;
        // At depth 4 the step is 255 / 15 = 17, so grey 34 becomes sample 2. The division is exact
        // because of how the depth was chosen.
        const unsigned step = 255u / ((1u << greyDepth) - 1);
        for (std::size_t i = 0; i < colors.size(); ++i) {
            (*samples)[i] = static_cast<std::uint8_t>((colors[i] & 0xFF) / step);
        }
        return;
    }
    if (colors.size() > 256) {
        layout->kind = PngLayout::Kind::Rgb;
        layout->depth = 8;
        return;
    }
    layout->kind = PngLayout::Kind::Palette;
    layout->depth = DepthFor(colors.size());
    for (std::size_t i = 0; i < colors.size(); ++i) {
        (*samples)[i] = static_cast<std::uint8_t>(i);
        // Red, green, blue, as PLTE stores them.
        layout->palette.push_back(static_cast<std::uint8_t>(colors[i] >> 16));
        layout->palette.push_back(static_cast<std::uint8_t>(colors[i] >> 8));
        layout->palette.push_back(static_cast<std::uint8_t>(colors[i]));
    }
}

namespace {

// Branch-free, so that the compiler can run it over many bytes at once.
inline std::uint8_t PaethPredict(int a, int b, int c) {
    // a is the left byte, b the one above, c the one above left. The estimate is a + b - c, so its
    // distance from a is |b - c| and from b is |a - c|. For 10, 20 and 12 the distances are 8, 2
    // and 6, and b is returned. Ties must go to a, then b, as PNG prescribes, or decoders would
    // rebuild other bytes.
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    const int bc = pb <= pc ? b : c;
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

// The size of a filtered byte taken as signed.
inline unsigned Cost(std::uint8_t v) { return std::min(v, static_cast<std::uint8_t>(-v)); }

// One filter into out (the filtered bytes only); returns the sum of their
// costs.
unsigned Filter(int type, const std::uint8_t* __restrict row, const std::uint8_t* __restrict prev,
                std::size_t n, std::size_t stride, std::uint8_t* __restrict out) {
    // A byte of 250 costs 6, as if it were -6, so residues close to zero on either side count as
    // cheap.
    unsigned sum = 0;
    // The first pixel has no left neighbour and PNG takes it as zero, so these bytes get a loop of
    // their own; the later loops can then look back by stride without a test.
    const std::size_t head = std::min(stride, n);
    switch (type) {
    case 0:
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = row[i];
            sum += Cost(row[i]);
        }
        break;
    case 1:
        for (std::size_t i = 0; i < head; ++i) sum += Cost(out[i] = row[i]);
        for (std::size_t i = head; i < n; ++i) {
            const auto v = static_cast<std::uint8_t>(row[i] - row[i - stride]);
            out[i] = v;
            sum += Cost(v);
        }
        break;
    case 2:
        for (std::size_t i = 0; i < n; ++i) {
            // Differences wrap modulo 256, as in decoding: 5 - 10 is stored as 251.
            const auto v = static_cast<std::uint8_t>(row[i] - prev[i]);
            out[i] = v;
            sum += Cost(v);
        }
        break;
    case 3:
        for (std::size_t i = 0; i < head; ++i) {
            sum += Cost(out[i] = static_cast<std::uint8_t>(row[i] - (prev[i] >> 1)));
        }
        for (std::size_t i = head; i < n; ++i) {
            // The sum is made in int, so 200 and 100 average to 150 without losing the carry.
            const auto v = static_cast<std::uint8_t>(row[i] - ((row[i - stride] + prev[i]) >> 1));
            out[i] = v;
            sum += Cost(v);
        }
        break;
    default:
        for (std::size_t i = 0; i < head; ++i) {
            // With left and upper left both zero, Paeth always predicts the byte above, so the
            // predictor is not needed here.
            sum += Cost(out[i] = static_cast<std::uint8_t>(row[i] - prev[i]));
        }
        for (std::size_t i = head; i < n; ++i) {
            const auto v = static_cast<std::uint8_t>(row[i] - PaethPredict(row[i - stride], prev[i], prev[i - stride]));
            out[i] = v;
            sum += Cost(v);
        }
        break;
    }
    return sum;
}

// Filters rows by one rule, with scratch rows for the adaptive choice.
class RowFilter {
public:
    // Only the adaptive rule compares filters, so only it pays for the two scratch rows.
    RowFilter(FilterRule rule, std::size_t bytes, std::size_t stride)
        : rule_(rule), bytes_(bytes), stride_(stride), zeros_(bytes, 0) {
        if (rule == FilterRule::Adaptive) scratch_.assign(bytes * 2, 0);
    }

    // Writes 1 + bytes to out: the filter type, then the filtered row. prev
    // is the row above unfiltered, nullptr for the first row.
    void Apply(const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out) {
        // PNG filters the first row as if a row of zeros lay above it.
        if (prev == nullptr) prev = zeros_.data();
        if (rule_ != FilterRule::Adaptive) {
            // The rule's value is one more than the PNG filter type it stands for.
            const int type = static_cast<int>(rule_) - 1;
            out[0] = static_cast<std::uint8_t>(type);
            (void)Filter(type, row, prev, bytes_, stride_, out + 1);
            return;
        }
        // The best so far stays in out; a better one is kept in held.
        unsigned bestSum = Filter(0, row, prev, bytes_, stride_, out + 1);
        int bestType = 0;
        std::uint8_t* trial = scratch_.data();
        std::uint8_t* held = scratch_.data() + bytes_;
        // After a win the two buffers change places, so the next trial overwrites the beaten row
        // and the best needs no copying until the end. The strict comparison keeps the lower type
        // on a tie.
        for (int type = 1; type <= 4; ++type) {
            const unsigned sum = Filter(type, row, prev, bytes_, stride_, trial);
            if (sum < bestSum) {
                bestSum = sum;
                bestType = type;
                std::swap(trial, held);
            }
        }
        // Type 0 was filtered straight into out, so there is nothing to copy for it.
        if (bestType != 0) std::memcpy(out + 1, held, bytes_);
        out[0] = static_cast<std::uint8_t>(bestType);
    }

private:
    FilterRule rule_;
    std::size_t bytes_;
    std::size_t stride_;
    std::vector<std::uint8_t> zeros_;
    std::vector<std::uint8_t> scratch_;
};

// Deflate's largest window: no match reaches further back, so a longer dictionary would be of no
// use.
constexpr std::size_t Window = 32 * 1024;

// Bytes that resize leaves as they are: a chunk's output is sized for the
// worst case, and pages never written cost no memory.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    // Without this, containers could take over the rebind of std::allocator and get an allocator
    // that zeroes bytes again.
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) {}
    // No parentheses after U: a plain byte is left unset. What resize adds must therefore be
    // written before it is read.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using RawBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// Most significant byte first, the order PNG uses for lengths and CRCs and zlib for its Adler-32:
// 0x01020304 becomes 01 02 03 04.
void PutU32(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}

// A raw deflate stream, reused from chunk to chunk.
class Deflater {
public:
    Deflater() = default;
    ~Deflater() {
        // zlib's state exists only after a successful deflateInit2.
        if (ready_) deflateEnd(&z_);
    }
    // A copied z_stream would point to the same zlib state, and both destructors would free it.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses data behind the dictionary into out after `reserve` bytes
    // (resized to fit), ending on a byte boundary, or with the final block
    // when last.
    bool Compress(int level, int strategy, const DeflateSettings::Search& search, const std::uint8_t* dictionary,
                  std::size_t dictionaryBytes, const std::uint8_t* data, std::size_t bytes, bool last,
                  RawBytes* out, std::size_t reserve) {
        // zlib keeps a tuned search until the level changes: a stream that
        // was tuned starts afresh for one that is not.
        if (ready_ && tuned_ && search.chain == 0) {
            deflateEnd(&z_);
            ready_ = false;
        }
        if (!ready_) {
            z_ = {};
            // Negative window bits ask for raw deflate, without header or checksum; the writer
            // adds those once around all the joined chunks.
            if (deflateInit2(&z_, level, Z_DEFLATED, -15, 9, strategy) != Z_OK) return false;
            // The reset comes before the change of parameters, so that no input of the previous
            // chunk is left for deflateParams to compress.
            ready_ = true;
        } else if (deflateReset(&z_) != Z_OK || deflateParams(&z_, level, strategy) != Z_OK) {
            return false;
        }
        tuned_ = search.chain != 0;
        // Comes after the level is set, since setting a level can replace the tuned values.
        if (tuned_ && deflateTune(&z_, search.good, search.lazy, search.nice, search.chain) != Z_OK) return false;
        if (dictionaryBytes > 0 &&
            deflateSetDictionary(&z_, dictionary, static_cast<uInt>(dictionaryBytes)) != Z_OK) {
            return false;
        }
        // A first estimate only; the loop doubles it where the output does not fit.
        std::size_t capacity = deflateBound(&z_, static_cast<uLong>(bytes)) + 16;
        out->resize(reserve + capacity);
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = static_cast<uInt>(bytes);
        std::size_t used = 0;
        for (;;) {
            // Worked out afresh on each pass, as the resize below can move the buffer.
            z_.next_out = out->data() + reserve + used;
            z_.avail_out = static_cast<uInt>(capacity - used);
            // A full flush ends on a byte boundary, so the next chunk's stream can be appended
            // directly.
            const int result = deflate(&z_, last ? Z_FINISH : Z_FULL_FLUSH);
            used = capacity - z_.avail_out;
            if (result == Z_STREAM_ERROR) return false;
            // A flush is complete only when the input is used up and room is left over; a full
            // buffer may mean that zlib still holds output.
            if (last ? result == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) break;
            capacity *= 2;
            out->resize(reserve + capacity);
        }
        out->resize(reserve + used);
        return true;
    }

    // Every strategy of the settings that the rule lets through; the
    // smallest result ends in out.
    bool CompressBest(const DeflateSettings& settings, const std::uint8_t* dictionary,
                      std::size_t dictionaryBytes, const std::uint8_t* data, std::size_t bytes, bool last,
                      RawBytes* out, std::size_t reserve) {
        // With retryBelow 0.5 and 1000 bytes, a first result of 600 ends the search and one of 400
        // lets the next strategy run. Later results go to spare_ and are swapped in when smaller.
        // Both buffers include the reserve, so their sizes compare directly.
        for (std::size_t k = 0; k < settings.strategies.size(); ++k) {
            if (k > 0 && static_cast<double>(out->size() - reserve) >= settings.retryBelow * static_cast<double>(bytes)) {
                break;
            }
            RawBytes* into = k == 0 ? out : &spare_;
            if (!Compress(settings.level, settings.strategies[k], settings.search, dictionary, dictionaryBytes, data,
                          bytes, last, into, reserve)) {
                return false;
            }
            if (k > 0 && spare_.size() < out->size()) out->swap(spare_);
        }
        // Where nothing shrinks the data (noise), stored blocks: five bytes
        // a block of 65535 and the flush.
        const std::size_t stored = bytes + 5 * ((bytes + 65534) / 65535) + 5;
        if (out->size() - reserve > stored) {
            // Level 0 makes zlib store the bytes, which limits how far noise can grow.
            return Compress(0, Z_DEFAULT_STRATEGY, {}, dictionary, dictionaryBytes, data, bytes, last, out, reserve);
        }
        return true;
    }

private:
    z_stream z_{};
    bool ready_ = false;
    // Whether deflateTune was applied to the current stream, which decides if it can be reused for
    // an untuned search.
    bool tuned_ = false;
    // Kept between calls so that its memory is used again.
    RawBytes spare_;
};

// One chunk of rows on its way through deflate. It holds the rows before
// its own that its dictionary is made of: the last window of filtered bytes
// before it, which the worker filters again from them, so that no chunk
// waits for another.
struct Chunk {
    RawBytes rows;                // unfiltered: the context rows, then its own
    // Rows repeated from earlier chunks: they supply the dictionary and are not compressed again.
    std::uint32_t contextRows = 0;
    std::uint32_t ownRows = 0;
    bool first = false;           // its first own row is the picture's first
    bool last = false;
    RawBytes output;              // IDAT head room, then the deflate data
    // Covers the chunk's own filtered rows; Retire joins it to the total using filteredBytes.
    std::uint32_t adler = 1;
    std::size_t filteredBytes = 0;
    // With workers a slot goes from Free to Queued, Busy, then Done or Failed, and Retire frees it
    // again. Without workers it goes straight from Free to Done.
    enum class State : std::uint8_t { Free, Queued, Busy, Done, Failed } state = State::Free;
};

constexpr std::size_t ChunkHead = 8 + 2;  // length and type of the IDAT, room for the zlib header

// What one thread needs to filter and compress chunks.
struct WorkerState {
    // Each thread has one of its own, so filtering and deflate need no lock.
    WorkerState(FilterRule rule, std::size_t rowBytes, std::size_t stride) : filter(rule, rowBytes, stride) {}
    RowFilter filter;
    Deflater deflater;
    RawBytes filtered;
};

}  // namespace

// The caller's thread owns the sink, the ring position and the running Adler-32. Workers touch
// only the slot they took from the queue, until they mark it Done or Failed.
class PngWriter::Impl {
public:
    Impl(ByteSink* sink, PngWriterOptions options) : sink_(sink), options_(std::move(options)) {}

    // The workers use this object's members and must be joined before those are destroyed.
    ~Impl() { StopWorkers(); }

    bool Begin(const PngLayout& layout, std::string* error) {
        layout_ = layout;
        rowBytes_ = layout.RowBytes();
        static const std::uint8_t Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        if (!sink_->Write(Signature, sizeof Signature)) return WriteFailed(error);
        std::uint8_t ihdr[13];
        PutU32(ihdr, layout.width);
        PutU32(ihdr + 4, layout.height);
        ihdr[8] = static_cast<std::uint8_t>(layout.depth);
        // PNG colour types: 0 for grey, 2 for RGB, 3 for palette.
        ihdr[9] = layout.kind == PngLayout::Kind::Gray ? 0 : layout.kind == PngLayout::Kind::Rgb ? 2 : 3;
        ihdr[10] = ihdr[11] = ihdr[12] = 0;
        if (!WriteChunk("IHDR", ihdr, sizeof ihdr)) return WriteFailed(error);
        // PLTE has to stand before the first IDAT.
        if (layout.kind == PngLayout::Kind::Palette &&
            !WriteChunk("PLTE", layout.palette.data(), layout.palette.size())) {
            return WriteFailed(error);
        }
        // The extra byte in each row is its filter type. The product is taken in 64 bits, as large
        // pictures can exceed 32.
        const std::uint64_t total = std::uint64_t{rowBytes_ + 1} * layout.height;
        trial_ = total <= options_.trialBytes;
        if (trial_) {
            whole_.reserve(static_cast<std::size_t>(std::uint64_t{rowBytes_} * layout.height));
            return true;
        }
        // Whole rows: as many as make the chunk size, and enough before them
        // for a window.
        const std::size_t filteredRow = rowBytes_ + 1;
        // RGB rows of 1000 pixels are 3001 bytes when filtered, so chunks of 131072 bytes hold 43
        // rows. A row longer than the chunk size still gets a chunk of its own.
        rowsPerChunk_ = static_cast<std::uint32_t>(std::max<std::size_t>(1, options_.chunkBytes / filteredRow));
        // For rows of 3001 bytes, 11 cover the window, and one more makes 12: the first serves
        // only as the row above the second.
        contextRows_ = static_cast<std::uint32_t>((Window + filteredRow - 1) / filteredRow + 1);
        const std::uint64_t chunks = (std::uint64_t{layout.height} + rowsPerChunk_ - 1) / rowsPerChunk_;
        own_ = std::make_unique<WorkerState>(options_.filter, rowBytes_, layout.FilterStride());
        // One thread fewer than there are chunks, so a picture of one chunk starts none. Workers
        // start before the slots exist, because the ring's size depends on how many did start;
        // they do not look at a slot until one is queued.
        StartWorkers(static_cast<unsigned>(std::min<std::uint64_t>(options_.workers, chunks - 1)));
        // Enough chunks in flight to keep every worker busy while the caller
        // fills the next one and writes the oldest.
        slots_.resize(threads_.size() + 2);
        // The ring is not resized from here on, so pointers to slots stay valid.
        current_ = &slots_[0];
        current_->first = true;
        current_->rows.reserve((std::size_t{rowsPerChunk_} + contextRows_) * rowBytes_);
        return true;
    }

    bool Row(const std::uint8_t* row, std::string* error) {
        if (trial_) {
            whole_.insert(whole_.end(), row, row + rowBytes_);
            return true;
        }
        // The row is copied, so the caller can reuse its buffer at once.
        current_->rows.insert(current_->rows.end(), row, row + rowBytes_);
        ++current_->ownRows;
        ++rows_;
        // A full chunk is held back when it ends the picture, because only End may mark it as
        // last. With 86 rows and 43 to a chunk, the first goes out at row 43 and the second waits
        // for End.
        if (current_->ownRows == rowsPerChunk_ && rows_ < layout_.height) return Dispatch(false, error);
        return true;
    }

    bool End(std::string* error) {
        if (trial_) return EndTrial(error);
        if (rows_ != layout_.height) {
            *error = "fewer rows than the picture has";
            return false;
        }
        if (!Dispatch(true, error)) return false;
        // Everything still in flight, in order.
        for (std::size_t k = 0; k < slots_.size(); ++k) {
            // After the last dispatch next_ points to the oldest slot, so going once around the
            // ring writes the chunks in order. Unused slots are Free and return at once.
            if (!Retire(&slots_[(next_ + k) % slots_.size()], error)) return false;
        }
        std::uint8_t adler[4];
        PutU32(adler, adler_);
        // The checksum is known only after the last chunk, so it gets an IDAT of its own; readers
        // join the contents of all IDATs into one zlib stream.
        if (!WriteChunk("IDAT", adler, 4) || !WriteChunk("IEND", nullptr, 0)) return WriteFailed(error);
        StopWorkers();
        return true;
    }

    unsigned WorkersStarted() const { return static_cast<unsigned>(threads_.size()); }

private:
    // Must directly follow the failed write, while errno is still that write's.
    bool WriteFailed(std::string* error) {
        *error = std::strerror(errno);
        return false;
    }

    bool WriteChunk(const char* type, const std::uint8_t* data, std::size_t size) {
        std::uint8_t head[8];
        PutU32(head, static_cast<std::uint32_t>(size));
        std::memcpy(head + 4, type, 4);
        std::uint8_t tail[4];
        // A PNG chunk's CRC covers the type and the data but not the length.
        uLong crc = crc32(0, head + 4, 4);
        if (size != 0) crc = crc32_z(crc, data, size);
        PutU32(tail, static_cast<std::uint32_t>(crc));
        // For size 0 data may be null, as for IEND, so it is not passed to the sink.
        return sink_->Write(head, 8) && (size == 0 || sink_->Write(data, size)) && sink_->Write(tail, 4);
    }

    // The second zlib header byte, which records roughly how hard the data was compressed. Each
    // value also makes the pair with 0x78 a multiple of 31, which decoders check. A negative
    // level, zlib's default, is treated like 6.
    std::uint8_t ZlibHeader() const {
        const int level = options_.deflate.level;
        return level == 9 ? 0xDA : level >= 6 || level < 0 ? 0x9C : level >= 2 ? 0x5E : 0x01;
    }

    // Small pictures: every filter rule and strategy tried, the smallest
    // stream kept.
    bool EndTrial(std::string* error) {
        if (whole_.size() != std::size_t{rowBytes_} * layout_.height) {
            *error = "fewer rows than the picture has";
            return false;
        }
        RawBytes filtered;
        RawBytes best;
        RawBytes out;
        std::uint32_t bestAdler = 1;
        const FilterRule rules[] = {FilterRule::Adaptive, FilterRule::None, FilterRule::Sub,
                                    FilterRule::Up, FilterRule::Average, FilterRule::Paeth};
        const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE, Z_FIXED};
        Deflater deflater;
        const DeflateSettings::Search& ranking = options_.trialSearch;
        FilterRule bestRule = FilterRule::None;
        int bestStrategy = Z_DEFAULT_STRATEGY;
        // Fills the one shared buffer, so the trial loop and the final pass each have to call it
        // before compressing.
        auto filterAll = [&](FilterRule rule) {
            RowFilter filter(rule, rowBytes_, layout_.FilterStride());
            filtered.resize((rowBytes_ + 1) * layout_.height);
            for (std::uint32_t y = 0; y < layout_.height; ++y) {
                const std::uint8_t* row = whole_.data() + std::size_t{y} * rowBytes_;
                filter.Apply(row, y == 0 ? nullptr : row - rowBytes_, filtered.data() + y * (rowBytes_ + 1));
            }
        };
        // Six rules with four strategies make 24 trials. Each rule filters once, and its four
        // trials reuse the bytes.
        for (const FilterRule rule : rules) {
            filterAll(rule);
            for (const int strategy : strategies) {
                if (!deflater.Compress(9, strategy, ranking, nullptr, 0, filtered.data(), filtered.size(), true, &out, 0)) {
                    *error = "out of memory";
                    return false;
                }
                if (best.empty() || out.size() < best.size()) {
                    best.swap(out);
                    // Computed only for a new best, while the buffer still holds the filtering
                    // that won.
                    bestAdler = static_cast<std::uint32_t>(adler32_z(1, filtered.data(), filtered.size()));
                    bestRule = rule;
                    bestStrategy = strategy;
                }
            }
        }
        if (ranking.chain != 0) {
            // Ranked by a short search: the winner again with zlib's longest.
            filterAll(bestRule);
            if (!deflater.Compress(9, bestStrategy, {}, nullptr, 0, filtered.data(), filtered.size(), true, &out, 0)) {
                *error = "out of memory";
                return false;
            }
            // The rule is the winner's, so bestAdler is still right for either stream.
            if (out.size() < best.size()) best.swap(out);
        }
        std::vector<std::uint8_t> idat;
        idat.reserve(best.size() + 6);
        idat.push_back(0x78);
        idat.push_back(0xDA);
        idat.insert(idat.end(), best.begin(), best.end());
        idat.resize(idat.size() + 4);
        PutU32(idat.data() + idat.size() - 4, bestAdler);
        if (!WriteChunk("IDAT", idat.data(), idat.size()) || !WriteChunk("IEND", nullptr, 0)) {
            return WriteFailed(error);
        }
        return true;
    }

    // Hands the current chunk on and starts the next one with the rows its
    // dictionary comes from.
    bool Dispatch(bool last, std::string* error) {
        // The order matters: the full chunk is handed on, the next slot is emptied, and only then
        // is that slot filled with context rows.
        Chunk* chunk = current_;
        chunk->last = last;
        const std::size_t index = next_;
        next_ = (next_ + 1) % slots_.size();
        if (threads_.empty()) {
            if (!Process(chunk, own_.get())) {
                *error = "out of memory";
                return false;
            }
            chunk->state = Chunk::State::Done;
        } else {
            // State and queue change under one lock, so a worker never finds a queued index whose
            // slot is not ready.
            std::lock_guard<std::mutex> lock(mutex_);
            chunk->state = Chunk::State::Queued;
            queue_.push_back(index);
            work_.notify_one();
        }
        if (last) return true;
        Chunk* fresh = &slots_[next_];
        // The next slot around the ring is the oldest in use, so output stays in order. With three
        // slots, the fourth chunk has to wait until the first is written. That wait also limits
        // how much is held in memory.
        if (!Retire(fresh, error)) return false;
        // A worker may be busy with this chunk already. Reading its rows is still fine, as Process
        // only reads them too and the slot is not refilled before its own Retire.
        const std::uint32_t have = chunk->contextRows + chunk->ownRows;
        // With 12 context rows wanted and one row to a chunk, the second chunk gets 1, the third
        // 2, and so on up to 12.
        const std::uint32_t keep = std::min(contextRows_, have);
        fresh->rows.clear();
        fresh->rows.reserve((std::size_t{rowsPerChunk_} + contextRows_) * rowBytes_);
        fresh->rows.insert(fresh->rows.end(), chunk->rows.end() - static_cast<std::ptrdiff_t>(std::size_t{keep} * rowBytes_),
                           chunk->rows.end());
        fresh->contextRows = keep;
        fresh->ownRows = 0;
        fresh->first = false;
        current_ = fresh;
        return true;
    }

    // Waits for a chunk in flight and writes what deflate made of it.
    bool Retire(Chunk* chunk, std::string* error) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A slot that was never used, or is already written, has nothing to wait for.
            if (chunk->state == Chunk::State::Free) return true;
            done_.wait(lock, [&] {
                return chunk->state == Chunk::State::Done || chunk->state == Chunk::State::Failed;
            });
        }
        if (chunk->state == Chunk::State::Failed) {
            *error = "out of memory";
            return false;
        }
        // No lock is needed here: a worker does not touch a slot again once it is Done.
        chunk->state = Chunk::State::Free;
        RawBytes& out = chunk->output;
        std::size_t from = 2;  // past the zlib header's room
        // The first chunk's IDAT begins at byte 0 and includes the zlib header in bytes 8 and 9.
        // Later ones begin at byte 2, so that type and data still adjoin. For 1000 bytes of
        // deflate the lengths are 1002 and 1000.
        if (chunk->first) {
            out[8] = 0x78;
            out[9] = ZlibHeader();
            from = 0;
        }
        // Joining depends on order and on the length of the part added, so chunks must pass
        // through here in sequence.
        adler_ = static_cast<std::uint32_t>(
            adler32_combine(adler_, chunk->adler, static_cast<z_off_t>(chunk->filteredBytes)));
        const std::size_t size = out.size() - 8 - from;
        if (size == 0) return true;
        PutU32(out.data() + from, static_cast<std::uint32_t>(size));
        std::memcpy(out.data() + from + 4, "IDAT", 4);
        const uLong crc = crc32_z(0, out.data() + from + 4, size + 4);
        std::uint8_t tail[4];
        PutU32(tail, static_cast<std::uint32_t>(crc));
        if (!sink_->Write(out.data() + from, size + 8) || !sink_->Write(tail, 4)) return WriteFailed(error);
        return true;
    }

    // Filters the context rows and the chunk's own, and compresses its own
    // behind the last window of the others.
    bool Process(Chunk* chunk, WorkerState* state) const {
        // Const, and writes only to the chunk and the thread's own state, so many threads can run
        // it at once.
        const std::size_t filteredRow = rowBytes_ + 1;
        const std::uint32_t rows = chunk->contextRows + chunk->ownRows;
        state->filtered.resize(std::size_t{rows} * filteredRow);
        // The first context row is only the row above the next.
        const std::uint32_t from = chunk->first ? 0 : 1;
        // The context rows must filter to exactly the bytes the chunk before produced, because the
        // decoder has those in its window. They do, since a filtered row depends only on the rule,
        // the row and the one above.
        for (std::uint32_t r = from; r < rows; ++r) {
            const std::uint8_t* row = chunk->rows.data() + std::size_t{r} * rowBytes_;
            state->filter.Apply(row, r == 0 ? nullptr : row - rowBytes_, state->filtered.data() + std::size_t{r} * filteredRow);
        }
        const std::uint8_t* data = state->filtered.data() + std::size_t{chunk->contextRows} * filteredRow;
        const std::size_t bytes = std::size_t{chunk->ownRows} * filteredRow;
        // The skipped first row does not count: 12 context rows of 3001 bytes give 11 * 3001 =
        // 33011, which is then cut to 32768.
        const std::size_t context = chunk->contextRows > from ? std::size_t{chunk->contextRows - from} * filteredRow : 0;
        const std::size_t dictionary = std::min(Window, context);
        chunk->filteredBytes = bytes;
        // Taken over the chunk's own rows alone; the context was counted by the chunks before.
        chunk->adler = static_cast<std::uint32_t>(adler32_z(1, data, bytes));
        // The dictionary lies directly before the data in the same buffer, so stepping back by its
        // length finds its start.
        return state->deflater.CompressBest(options_.deflate, data - dictionary, dictionary, data, bytes,
                                            chunk->last, &chunk->output, ChunkHead);
    }

    void StartWorkers(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            try {
                auto body = [this] { Work(); };
                threads_.push_back(options_.startThread ? options_.startThread(body) : std::thread(body));
            } catch (const std::system_error&) {
                // Its chunks go to the workers that did start, or to the caller.
            }
        }
    }

    // Can be called twice, from End and then the destructor, as the list of threads is empty the
    // second time.
    void StopWorkers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the lock, or a worker that has just tested it could begin to wait after
            // the notification and never wake.
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    void Work() {
        // Made with the first chunk and inside the try below, so a worker that never gets one
        // allocates nothing, and a failed allocation marks the chunk instead of ending the
        // process.
        std::unique_ptr<WorkerState> state;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            // Tested before the queue, so chunks still waiting are dropped when the writer stops
            // early.
            if (stop_) return;
            Chunk* chunk = &slots_[queue_.front()];
            queue_.pop_front();
            chunk->state = Chunk::State::Busy;
            // Compression runs without the lock, or the workers would take turns.
            lock.unlock();
            bool ok = false;
            try {
                if (!state) state = std::make_unique<WorkerState>(options_.filter, rowBytes_, layout_.FilterStride());
                ok = Process(chunk, state.get());
            } catch (const std::bad_alloc&) {
                ok = false;
            }
            lock.lock();
            // Set under the lock, which also makes the output visible to the thread waiting in
            // Retire.
            chunk->state = ok ? Chunk::State::Done : Chunk::State::Failed;
            done_.notify_all();
        }
    }

    ByteSink* sink_;
    PngWriterOptions options_;
    PngLayout layout_;
    std::size_t rowBytes_ = 0;
    bool trial_ = false;
    std::vector<std::uint8_t> whole_;
    std::uint32_t rowsPerChunk_ = 0;
    std::uint32_t contextRows_ = 0;
    std::uint32_t rows_ = 0;
    // The caller's own filter and deflater, used when no thread started.
    std::unique_ptr<WorkerState> own_;
    std::vector<Chunk> slots_;
    Chunk* current_ = nullptr;
    std::size_t next_ = 0;  // the slot that is filled now
    // The Adler-32 of the filtered bytes of the chunks retired so far; 1 is its value for no data.
    std::uint32_t adler_ = 1;

    // Guards queue_, stop_ and the handing over of slots between threads.
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    // Indices of slots, oldest first.
    std::deque<std::size_t> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// The raw pointer is owned here and deleted by the destructor.
PngWriter::PngWriter(ByteSink* sink, PngWriterOptions options) : impl_(new Impl(sink, std::move(options))) {}

PngWriter::~PngWriter() { delete impl_; }

// Running out of memory becomes an error text and false here, and likewise in Row and End, so
// bad_alloc does not reach the caller.
bool PngWriter::Begin(const PngLayout& layout) {
    try {
        return impl_->Begin(layout, &error_);
    } catch (const std::bad_alloc&) {
        error_ = "out of memory";
        return false;
    }
}

bool PngWriter::Row(const std::uint8_t* row) {
    try {
        return impl_->Row(row, &error_);
    } catch (const std::bad_alloc&) {
        error_ = "out of memory";
        return false;
    }
}

bool PngWriter::End() {
    try {
        return impl_->End(&error_);
    } catch (const std::bad_alloc&) {
        error_ = "out of memory";
        return false;
    }
}

unsigned PngWriter::WorkersStarted() const { return impl_->WorkersStarted(); }

// Filters one row with a filter built for this call, so its buffers are allocated each time. out
// needs room for bytes + 1, and prev is null for the first row.
void FilterRow(FilterRule rule, const std::uint8_t* row, const std::uint8_t* prev, std::size_t bytes,
               std::size_t stride, std::uint8_t* out) {
    RowFilter filter(rule, bytes, stride);
    filter.Apply(row, prev, out);
}

}  // namespace pcxapp

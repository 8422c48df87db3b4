// The bitmap encoder: raw rows of the raster file in, bitmap segment records
// out. A few batches of rows and two blocks of segments are in memory at a
// time, whatever the image's size. The layout of what it writes is in docs/records.md.
#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/layout.h"
#include "hostcore/hostcore.h"
#include "hostcore/records.h"
#include "hostcore/status.h"
#include "internal.h"
#include "state.h"

namespace hostcore {
namespace {

using namespace records;

static_assert(std::endian::native == std::endian::little, "the run finder reads words little-endian");

// Tags of the blocks the encoder hands back.
constexpr std::uint16_t TagStandardPalette = 0x1E01;
constexpr std::uint16_t TagPatternTable = 0x1E02;

// The 16 colours that stand in for a missing table of a planar image.
constexpr std::uint8_t StandardPalette[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

// An 8x8 ordered dither: a cell is lit when its rank is below the colour's
// share of 64 lit cells.
constexpr std::uint8_t Bayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
};

// How the raster's rows are read and how they are stored.
struct Geometry {
    std::uint16_t width;
    std::uint16_t height;
    bool bilevel;
    std::uint8_t planes;
    std::uint8_t bits;                // per plane
    std::uint32_t rasterPlaneRow;     // bytes of one plane row in the raster
    std::uint32_t storedPlaneRow;     // bytes of one plane row in a segment
    std::uint32_t rasterRow;          // all planes of a scan line
    std::uint32_t storedRow;
};

std::uint32_t RasterPlaneRow(std::uint16_t width, std::uint8_t bits) {
    return (EvenWidth(width) * bits + 7) / 8;
}

void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Literals are copied 32 bytes at a time, so the buffers they are copied
// from and into keep this much room past their end. Most literal stretches
// are short: one copy, and no branch on their length.
constexpr std::uint32_t CopySlack = 32;

void CopyLiterals(std::uint8_t* to, const std::uint8_t* from, std::uint32_t n) {
    std::memcpy(to, from, 32);
    for (std::uint32_t i = 32; i < n; i += 32) std::memcpy(to + i, from + i, 32);
}

// A row's map of equal neighbours: bit j of word j / 64 is set when byte j
// equals byte j + 1. Runs are then found a word of positions at a time, with
// no branch per byte. The map has a zero word past the row.
class EqualMap {
public:
    // Room for rows of up to n bytes, so that Make never allocates.
    void Reserve(std::uint32_t n) { words_.resize(n / 64 + 2); }

    void Make(const std::uint8_t* row, std::uint32_t n) {
        const std::size_t words = n / 64 + 2;
        if (words_.size() < words) words_.resize(words);
        std::uint64_t* map = words_.data();
        std::uint32_t j = 0;
        for (; j + 65 <= n; j += 64) map[j / 64] = Equals(row + j, 65);
        map[j / 64] = Equals(row + j, n - j);
        map[j / 64 + 1] = 0;
        n_ = n;
    }

    // The first j >= i at which three equal bytes begin, or n.
    std::uint32_t NextRun(std::uint32_t i) const {
        std::uint32_t w = i / 64;
        std::uint64_t starts = RunStarts(w) & (~0ull << (i % 64));
        while (starts == 0) {
            if (++w * 64 >= n_) return n_;
            starts = RunStarts(w);
        }
        return std::min(n_, w * 64 + static_cast<std::uint32_t>(std::countr_zero(starts)));
    }

    // The end of the run that covers i - 1 and i (one past its last byte).
    std::uint32_t RunEnd(std::uint32_t i) const {
        std::uint32_t w = i / 64;
        std::uint64_t breaks = ~words_[w] & (~0ull << (i % 64));
        while (breaks == 0) breaks = ~words_[++w];
        return std::min(n_, w * 64 + static_cast<std::uint32_t>(std::countr_zero(breaks)) + 1);
    }

private:
    // A word of the map, from the bytes that are there from at on (65 or
    // more make a whole word).
    static std::uint64_t Equals(const std::uint8_t* at, std::uint32_t bytes) {
        std::uint64_t word = 0;
        std::uint32_t k = 0;
#if defined(__SSE2__)
        for (; k + 17 <= bytes && k < 64; k += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k + 1));
            word |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))))
                    << k;
        }
        // The last positions of a short word: the sixteen that end with it,
        // less those already done.
        if (k < 64 && k + 1 < bytes && bytes >= 17) {
            const std::uint32_t from = bytes - 17;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + from));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + from + 1));
            const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
            word |= static_cast<std::uint64_t>(same >> (k - from)) << k;
            k = bytes;
        }
#endif
        for (; k + 1 < bytes && k < 64; ++k) word |= static_cast<std::uint64_t>(at[k] == at[k + 1]) << k;
        return word;
    }

    // Bit j: bytes j, j + 1 and j + 2 are equal.
    std::uint64_t RunStarts(std::uint32_t w) const {
        const std::uint64_t e = words_[w];
        return e & (e >> 1 | words_[w + 1] << 63);
    }

    std::vector<std::uint64_t> words_;
    std::uint32_t n_ = 0;
};

// Run-length codes n bytes into out (room for n bytes and the slack; the row
// is followed by the slack too), or only measures them when Store is false.
// Returns the coded size, or 0 when it would not come out smaller than n.
template <bool Store>
std::uint32_t RunLength(const std::uint8_t* row, std::uint32_t n, const EqualMap& map,
                        std::uint8_t* out) {
    std::uint32_t i = 0;
    std::uint32_t o = 0;
    while (i < n) {
        const std::uint32_t run = map.NextRun(i);
        while (i < run) {
            const std::uint32_t take = std::min(run - i, MaxLiteral);
            if (o + 1 + take >= n) return 0;
            if constexpr (Store) {
                out[o] = static_cast<std::uint8_t>(take - 1);
                CopyLiterals(out + o + 1, row + i, take);
            }
            o += 1 + take;
            i += take;
        }
        if (run == n) break;
        const std::uint8_t v = row[run];
        const std::uint32_t end = map.RunEnd(run + MinRun - 1);
        std::uint32_t left = end - run;
        while (left >= MinRun) {
            const std::uint32_t take = std::min(left, MaxRun);
            if (o + 2 >= n) return 0;
            if constexpr (Store) {
                out[o] = static_cast<std::uint8_t>(0x80 + (take - MinRun));
                out[o + 1] = v;
            }
            o += 2;
            left -= take;
        }
        // One or two bytes of the run are left: they open the next literal.
        i = end - left;
    }
    return o;
}

std::uint32_t EncodeRunLength(const std::uint8_t* row, std::uint32_t n, const EqualMap& map,
                              std::uint8_t* out) {
    return RunLength<true>(row, n, map, out);
}
std::uint32_t RunLengthSize(const std::uint8_t* row, std::uint32_t n, const EqualMap& map) {
    return RunLength<false>(row, n, map, nullptr);
}

// Codes stored rows as a segment holds them: a coding byte, then the row
// run-length coded or, where that would not be shorter, raw.
class RowCoder {
public:
    explicit RowCoder(std::uint32_t rowBytes) { map_.Reserve(rowBytes); }

    // out has room for 1 + n bytes and the slack; returns the bytes used.
    std::uint32_t Code(const std::uint8_t* row, std::uint32_t n, std::uint8_t* out) {
        map_.Make(row, n);
        // After a row that stayed raw, the next one is measured before it is
        // coded: rows of noise are then copied once, not coded and dropped.
        const bool tryCoding = !lastRaw_ || RunLengthSize(row, n, map_) != 0;
        const std::uint32_t coded = tryCoding ? EncodeRunLength(row, n, map_, out + 1) : 0;
        lastRaw_ = coded == 0;
        if (coded != 0) {
            out[0] = RowRunLength;
            return 1 + coded;
        }
        out[0] = RowRaw;
        std::memcpy(out + 1, row, n);
        return 1 + n;
    }

private:
    EqualMap map_;
    bool lastRaw_ = false;
};

// Gathers bitmap rows into segments, one after another in a block of a few
// segments, each after its pad byte where it needs one. A full block goes
// to disk from the file's writer thread while the next fills the other one;
// an image whose records fit one block is written at the end, at once.
class SegmentWriter {
public:
    SegmentWriter(HostFile output, const Geometry& g, std::uint32_t position)
        : output_(output), g_(g), position_(position) {
        const std::uint32_t oneRow = SegmentHeaderSize + 1 + g.storedRow;
        capacity_ = std::max(SegmentTargetSize, oneRow);
        blockSize_ = std::max(BlockSize, 2 * SegmentRoom());
        // An image whose rows fit one segment even uncoded needs no more
        // room than that: its one segment comes out the same.
        const std::uint64_t whole = SegmentHeaderSize + std::uint64_t{g.height} * (1 + g.storedRow);
        if (whole <= SegmentTargetSize) {
            capacity_ = static_cast<std::uint32_t>(whole);
            blockSize_ = SegmentRoom();
        }
        for (auto& block : blocks_) block = std::make_unique_for_overwrite<std::uint8_t[]>(blockSize_);
    }
    // A block in flight must not outlive its memory.
    ~SegmentWriter() {
        if (behind_) (void)internal::Settle(output_);
    }
    SegmentWriter(const SegmentWriter&) = delete;
    SegmentWriter& operator=(const SegmentWriter&) = delete;

    std::uint16_t Count() const { return count_; }

    // Adds a row as coded by RowCoder: len bytes, its coding byte first.
    Status Add(const std::uint8_t* coded, std::uint32_t len) {
        if (rows_ != 0 && capacity_ - used_ < 1 + g_.storedRow) {
            if (const Status s = CloseSegment(); s != 0) return s;
        }
        if (rows_ == 0) {
            if (const Status s = OpenSegment(); s != 0) return s;
        }
        std::memcpy(Block() + segment_ + used_, coded, len);
        used_ += len;
        ++rows_;
        return 0;
    }

    // Closes the last segment, writes what is left and waits until every
    // block is on disk.
    Status Finish() {
        if (const Status s = CloseSegment(); s != 0) return s;
        if (!behind_) return fill_ != 0 ? internal::Write(output_, Block(), fill_) : 0;
        if (const Status s = WriteBlock(); s != 0) return s;
        return internal::Settle(output_);
    }

private:
    static constexpr std::uint32_t BlockSize = 256 * 1024;

    // A segment and its pad byte.
    std::uint32_t SegmentRoom() const { return 1 + capacity_; }
    std::uint8_t* Block() { return blocks_[current_].get(); }

    Status OpenSegment() {
        if (blockSize_ - fill_ < SegmentRoom()) {
            if (const Status s = WriteBlock(); s != 0) return s;
        }
        if ((position_ & 1u) != 0) {
            Block()[fill_++] = PadByte;
            ++position_;
        }
        segment_ = fill_;
        used_ = SegmentHeaderSize;
        return 0;
    }

    Status CloseSegment() {
        if (rows_ == 0) return 0;
        std::uint8_t* h = Block() + segment_;
        PutU16(h + 0, SignatureSegment);
        PutU32(h + 2, used_);
        PutU16(h + 6, firstRow_);
        PutU16(h + 8, rows_);
        PutU16(h + 10, g_.width);
        h[12] = g_.planes;
        h[13] = g_.bits;
        fill_ += used_;
        position_ += used_;
        firstRow_ = static_cast<std::uint16_t>(firstRow_ + rows_);
        rows_ = 0;
        ++count_;
        internal::NoteRowsEncoded(firstRow_, g_.height);
        return 0;
    }

    // The other block is on disk once WriteBehind returns: it waited for it.
    Status WriteBlock() {
        if (fill_ == 0) return 0;
        behind_ = true;
        const Status s = internal::WriteBehind(output_, Block(), fill_);
        current_ ^= 1u;
        fill_ = 0;
        return s;
    }

    HostFile output_;
    Geometry g_;
    std::uint32_t position_;  // of the block's next byte in the output
    std::unique_ptr<std::uint8_t[]> blocks_[2];
    std::uint32_t blockSize_ = 0;
    unsigned current_ = 0;
    std::uint32_t fill_ = 0;     // bytes of the block in use
    std::uint32_t segment_ = 0;  // where the open segment starts in the block
    std::uint32_t capacity_ = 0;
    std::uint32_t used_ = 0;     // of the open segment, its header included
    std::uint16_t firstRow_ = 0;
    std::uint16_t rows_ = 0;
    std::uint16_t count_ = 0;
    bool behind_ = false;  // a block went to the writer thread
};

// Turns the raster rows in place into stored rows: plane rows lose the
// padding of the even width, and the bits past the width are cleared.
void StoreRow(std::uint8_t* row, const Geometry& g) {
    const std::uint32_t tailBits = (std::uint32_t{g.width} * g.bits) % 8;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - tailBits));
    for (std::uint32_t p = 0; p < g.planes; ++p) {
        std::uint8_t* to = row + p * g.storedPlaneRow;
        if (p > 0 && g.storedPlaneRow != g.rasterPlaneRow) {
            std::memmove(to, row + p * g.rasterPlaneRow, g.storedPlaneRow);
        }
        if (tailBits != 0) to[g.storedPlaneRow - 1] &= mask;
    }
}

// ---- Rows in batches -------------------------------------------------------------

// The raster is read and coded in batches of about this many bytes, on
// worker threads where the machine has cores to spare; the calling thread
// puts the coded rows into segments in row order. Memory is bounded by the
// batches in flight, whatever the image's size.
constexpr std::uint32_t BatchBytes = 128 * 1024;
// Beyond this, one thread putting segments together keeps up with no more.
constexpr unsigned AutomaticWorkers = 4;
// Per worker: a batch being coded and one waiting to be taken.
constexpr unsigned SlotsPerWorker = 2;

struct RasterView {
    int fd = -1;
    std::uint64_t start = 0;  // of the first row
    std::uint64_t end = 0;    // the file's size
};

struct Batch {
    std::uint32_t rows = 0;
    std::unique_ptr<std::uint8_t[]> raster;
    std::unique_ptr<std::uint8_t[]> coded;
    std::unique_ptr<std::uint32_t[]> ends;  // where each row's coding ends in coded
    Status status = 0;
    bool ready = false;  // guarded by the queue's mutex
};

// Hands out the batches in row order, coded by its workers or, without
// workers, by the caller as it asks.
class BatchQueue {
public:
    BatchQueue(const RasterView& view, const Geometry& g, unsigned workers)
        : view_(view),
          g_(g),
          rowsPerBatch_(std::clamp<std::uint32_t>(BatchBytes / g.rasterRow, 1, g.height)),
          total_((std::uint32_t{g.height} + rowsPerBatch_ - 1) / rowsPerBatch_),
          inlineCoder_(g.storedRow) {
        workers = std::min<unsigned>(workers, total_ > 1 ? total_ - 1 : 0);
        slots_.resize(workers == 0 ? 1 : std::size_t{workers} * SlotsPerWorker);
        for (Batch& b : slots_) {
            b.raster = std::make_unique_for_overwrite<std::uint8_t[]>(
                std::size_t{rowsPerBatch_} * g.rasterRow + CopySlack);
            b.coded = std::make_unique_for_overwrite<std::uint8_t[]>(
                std::size_t{rowsPerBatch_} * (1 + g.storedRow) + CopySlack);
            b.ends = std::make_unique_for_overwrite<std::uint32_t[]>(rowsPerBatch_);
        }
        for (unsigned w = 0; w < workers; ++w) {
            try {
                threads_.emplace_back([this, coder = RowCoder(g_.storedRow)]() mutable { Work(coder); });
            } catch (const std::exception&) {
                break;  // no thread or no memory for one: those there are do the work
            }
        }
        if (threads_.empty()) slots_.resize(1);
    }

    ~BatchQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        free_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    BatchQueue(const BatchQueue&) = delete;
    BatchQueue& operator=(const BatchQueue&) = delete;

    // The next batch in row order, coded; null after the last. It stays the
    // caller's until Done.
    Batch* Next() {
        if (taken_ == total_) return nullptr;
        Batch& b = slots_[taken_ % slots_.size()];
        if (threads_.empty()) {
            Code(taken_, b, inlineCoder_);
        } else {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [&b] { return b.ready; });
        }
        return &b;
    }

    void Done(Batch* b) {
        ++taken_;
        if (threads_.empty()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            b->ready = false;
            released_ = taken_;
        }
        free_.notify_one();
    }

private:
    void Work(RowCoder& coder) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Batch k goes into slot k mod slots, free once batch k - slots is done.
            free_.wait(lock, [this] {
                return stop_ || claimed_ == total_ || claimed_ < released_ + slots_.size();
            });
            if (stop_ || claimed_ == total_) return;
            const std::uint32_t index = claimed_++;
            Batch& b = slots_[index % slots_.size()];
            lock.unlock();
            Code(index, b, coder);
            lock.lock();
            b.ready = true;
            ready_.notify_one();
        }
    }

    // Reads the batch's rows, zero rows where a bilevel raster ends early,
    // and codes them.
    void Code(std::uint32_t index, Batch& b, RowCoder& coder) const {
        const std::uint32_t first = index * rowsPerBatch_;
        b.rows = std::min<std::uint32_t>(rowsPerBatch_, g_.height - first);
        b.status = 0;
        const std::uint64_t offset = view_.start + std::uint64_t{first} * g_.rasterRow;
        const std::uint32_t want = b.rows * g_.rasterRow;
        const std::uint64_t there = offset < view_.end ? std::min<std::uint64_t>(want, view_.end - offset) : 0;
        std::uint32_t got = 0;
        if (there > 0) {
            b.status = internal::ReadAtOffset(view_.fd, b.raster.get(), static_cast<std::uint32_t>(there),
                                              offset, &got);
            if (b.status != 0) return;
        }
        if (got < want) {
            if (!g_.bilevel) {
                b.status = StatusEncodeShortRaster;
                return;
            }
            std::memset(b.raster.get() + got, 0, want - got);
        }
        std::uint32_t at = 0;
        const std::uint8_t* previous = nullptr;
        std::uint32_t previousAt = 0;
        for (std::uint32_t r = 0; r < b.rows; ++r) {
            std::uint8_t* row = b.raster.get() + std::size_t{r} * g_.rasterRow;
            StoreRow(row, g_);
            const std::uint32_t rowAt = at;
            // A row like the one before it (a flat area, or the zero rows
            // past the end of a short bilevel raster) is coded like it.
            if (previous != nullptr && std::memcmp(row, previous, g_.storedRow) == 0) {
                std::memcpy(b.coded.get() + at, b.coded.get() + previousAt, rowAt - previousAt);
                at += rowAt - previousAt;
            } else {
                at += coder.Code(row, g_.storedRow, b.coded.get() + at);
            }
            previous = row;
            previousAt = rowAt;
            b.ends[r] = at;
        }
    }

    const RasterView view_;
    const Geometry g_;
    const std::uint32_t rowsPerBatch_;
    const std::uint32_t total_;
    std::vector<Batch> slots_;
    std::vector<std::thread> threads_;
    RowCoder inlineCoder_;
    std::uint32_t taken_ = 0;  // the caller's own count
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable free_;
    std::uint32_t claimed_ = 0;   // batches a worker took
    std::uint32_t released_ = 0;  // batches the caller is done with
    bool stop_ = false;
};

bool workersSet = false;
unsigned workersChosen = 0;

unsigned AutomaticWorkerCount() {
    if (const char* text = std::getenv(EncoderWorkersVariable);
        text != nullptr && *text >= '0' && *text <= '9') {
        char* end = nullptr;
        const unsigned long n = std::strtoul(text, &end, 10);
        if (*end == '\0') return static_cast<unsigned>(std::min<unsigned long>(n, MaxEncoderWorkers));
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? std::min(AutomaticWorkers, cores - 1) : 0;
}

// Workers for an image of rasterBytes: none for a small one, which would
// spend more on starting threads than it gains.
unsigned WorkersFor(std::uint64_t rasterBytes) {
    return rasterBytes < 4 * std::uint64_t{BatchBytes} ? 0 : EncoderWorkers();
}

// Reads every row of the raster and writes the segments. Only a bilevel
// raster may end early; its missing rows are stored as zero rows.
Status EncodeRows(HostFile raster, SegmentWriter* writer, const Geometry& g) {
    RasterView view;
    if (const Status s = internal::ReadView(raster, &view.fd, &view.end); s != 0) return s;
    std::uint32_t start = 0;
    if (const Status s = internal::Position(raster, &start); s != 0) return s;
    view.start = start;
    const std::uint64_t bytes = std::uint64_t{g.height} * g.rasterRow;
    BatchQueue queue(view, g, WorkersFor(bytes));
    while (Batch* b = queue.Next()) {
        if (b->status != 0) return b->status;
        std::uint32_t from = 0;
        for (std::uint32_t r = 0; r < b->rows; ++r) {
            if (const Status s = writer->Add(b->coded.get() + from, b->ends[r] - from); s != 0) return s;
            from = b->ends[r];
        }
        queue.Done(b);
    }
    // As reading the rows in turn would have left it.
    const std::uint64_t there = view.end > view.start ? std::min(bytes, view.end - view.start) : 0;
    (void)internal::Seek(raster, static_cast<std::uint32_t>(view.start + there));
    return writer->Finish();
}

// The bits of a plane, from the colour count where there is a table, else
// from the raster's size; 0 when neither gives a sound answer.
std::uint8_t PlaneBits(std::uint16_t planes, std::uint16_t colorCount, std::uint16_t width,
                       std::uint16_t height, std::uint64_t rasterSize, bool* shortRaster) {
    *shortRaster = false;
    if (colorCount != 0) {
        if (!std::has_single_bit(colorCount)) return 0;
        const auto indexBits = static_cast<std::uint32_t>(std::countr_zero(colorCount));
        if (indexBits % planes != 0) return 0;
        const std::uint32_t bits = indexBits / planes;
        return (bits == 1 || bits == 2 || bits == 4 || bits == 8) ? static_cast<std::uint8_t>(bits)
                                                                   : 0;
    }
    // Without a table: the depth whose rows fill the raster exactly. Where
    // several do (narrow images), the smallest is taken.
    for (const std::uint8_t bits : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{4}, std::uint8_t{8}}) {
        if (std::uint32_t{planes} * bits > 16) break;
        const std::uint64_t need =
            std::uint64_t{planes} * height * RasterPlaneRow(width, bits);
        if (need == rasterSize) return bits;
        if (bits == 1 && rasterSize < need) {
            *shortRaster = true;
            return 0;
        }
    }
    return 0;
}

std::uint8_t Luminance(const std::uint8_t* rgb) {
    return static_cast<std::uint8_t>((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u);
}

void MakePattern(const std::uint8_t* rgb, std::uint8_t* entry) {
    std::memset(entry, 0, PatternEntrySize);
    const std::uint32_t lit = (Luminance(rgb) * 64u + 127u) / 255u;
    for (int y = 0; y < 8; ++y) {
        std::uint8_t bits = 0;
        for (int x = 0; x < 8; ++x) {
            if (Bayer[y][x] < lit) bits = static_cast<std::uint8_t>(bits | (0x80 >> x));
        }
        entry[y] = bits;
    }
    std::memcpy(entry + 8, rgb, 3);
}

}  // namespace

void SetEncoderWorkers(unsigned workers) {
    workersChosen = std::min(workers, MaxEncoderWorkers);
    workersSet = true;
}

unsigned EncoderWorkers() {
    if (!workersSet) SetEncoderWorkers(AutomaticWorkerCount());
    return workersChosen;
}

namespace detail {
void ResetEncoderWorkers() { workersSet = false; }
}  // namespace detail

Status EncodeBitmap(HostFile raster, HostFile output, std::uint32_t /*reserved*/,
                    std::uint16_t width, std::uint16_t height, std::uint16_t /*planes*/,
                    std::uint16_t sampleBits, std::uint16_t planeCount,
                    std::uint16_t colorKind, std::uint16_t* segmentCount, HostMem* colorTable,
                    HostMem* patternTable, std::uint16_t* colorCount,
                    std::uint16_t* patternCount, std::uint16_t layout) {
    if (segmentCount == nullptr || colorTable == nullptr || patternTable == nullptr ||
        colorCount == nullptr || patternCount == nullptr) {
        return StatusBadArgument;
    }
    Geometry g{};
    g.width = width;
    g.height = height;
    if (layout == HostLayoutChunky && planeCount == 1 && sampleBits == 1 && colorKind == HostKindBilevel) {
        g.bilevel = true;
        g.planes = 1;
        g.bits = 1;
    } else if (layout == HostLayoutChunky && planeCount == 1 && sampleBits == 8 &&
               colorKind == HostKindColor) {
        g.planes = 1;
        g.bits = 8;
    } else if (!(layout == HostLayoutPlanar && planeCount >= 1 && planeCount <= 16 &&
                 sampleBits == 1 && colorKind == HostKindColor)) {
        return StatusEncodeBadFormat;
    }

    std::uint32_t rasterStart = 0;
    std::uint32_t rasterEnd = 0;
    if (const Status s = internal::Position(raster, &rasterStart); s != 0) return s;
    if (const Status s = internal::Size(raster, &rasterEnd); s != 0) return s;
    const std::uint64_t rasterSize = rasterEnd > rasterStart ? rasterEnd - rasterStart : 0;

    // A colour image keeps its own table; one that has none can only be a
    // planar one, which gets the standard colours.
    const std::uint16_t tableCount = *colorCount;
    const std::uint8_t* table = nullptr;
    if (tableCount != 0) {
        std::uint32_t blockSize = 0;
        table = static_cast<const std::uint8_t*>(internal::BlockAddress(*colorTable, &blockSize));
        if (table == nullptr || blockSize < ColorEntrySize * std::uint32_t{tableCount}) {
            return StatusEncodeNoColorTable;
        }
    } else if (!g.bilevel && (layout != HostLayoutPlanar || *colorTable != 0)) {
        return StatusEncodeNoColorTable;
    }

    if (layout == HostLayoutPlanar) {
        bool shortRaster = false;
        g.planes = static_cast<std::uint8_t>(planeCount);
        g.bits = PlaneBits(planeCount, tableCount, width, height, rasterSize, &shortRaster);
        if (shortRaster) return StatusEncodeShortRaster;
        if (g.bits == 0 || g.planes * g.bits > 16) return StatusEncodeBadFormat;
    }
    if (g.bilevel) {
        g.rasterPlaneRow = (EvenWidth(width) + 7) / 8;
    } else if (g.planes == 1 && g.bits == 8) {
        g.rasterPlaneRow = width;  // one byte per pixel, no padding
    } else {
        g.rasterPlaneRow = RasterPlaneRow(width, g.bits);
    }
    g.storedPlaneRow = (std::uint32_t{width} * g.bits + 7) / 8;
    g.rasterRow = g.planes * g.rasterPlaneRow;
    g.storedRow = g.planes * g.storedPlaneRow;
    if (!g.bilevel && rasterSize < std::uint64_t{g.rasterRow} * height) {
        return StatusEncodeShortRaster;
    }

    *segmentCount = 0;
    *patternCount = 0;
    std::uint32_t position = 0;
    if (const Status s = internal::Position(output, &position); s != 0) return s;
    internal::NoteRowsEncoded(0, height);
    if (width != 0 && height != 0) {
        SegmentWriter writer(output, g, position);
        if (const Status s = EncodeRows(raster, &writer, g); s != 0) return s;
        *segmentCount = writer.Count();
    }

    // The tables come last, so that a failure above leaves nothing to free.
    std::uint16_t colors = tableCount;
    if (!g.bilevel && tableCount == 0) {
        const std::uint32_t indexBits = std::uint32_t{g.planes} * g.bits;
        colors = static_cast<std::uint16_t>(indexBits >= 4 ? 16 : 1u << indexBits);
        HostMem palette = 0;
        if (const Status s = internal::AllocBlock(TagStandardPalette, ColorEntrySize * colors, &palette);
            s != 0) {
            return s;
        }
        std::uint32_t size = 0;
        auto* entries = static_cast<std::uint8_t*>(internal::BlockAddress(palette, &size));
        std::memcpy(entries, StandardPalette, ColorEntrySize * colors);
        *colorTable = palette;
        *colorCount = colors;
        table = entries;
    }
    if (!g.bilevel && colors <= 16) {
        HostMem patterns = 0;
        if (const Status s = internal::AllocBlock(TagPatternTable, PatternEntrySize * colors, &patterns);
            s != 0) {
            return s;
        }
        std::uint32_t size = 0;
        auto* entries = static_cast<std::uint8_t*>(internal::BlockAddress(patterns, &size));
        for (std::uint32_t c = 0; c < colors; ++c) {
            MakePattern(table + ColorEntrySize * c, entries + PatternEntrySize * c);
        }
        *patternTable = patterns;
        *patternCount = colors;
    }
    internal::NoteRowsEncoded(height, height);
    return 0;
}

}  // namespace hostcore

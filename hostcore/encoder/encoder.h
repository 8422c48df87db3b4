// The parts of the bitmap encoder: the run coding of rows (run_coding.cpp),
// the segments they are gathered into (segments.cpp), the workers that read
// and code the raster in batches (workers.cpp) and the colour and pattern
// tables (tables.cpp); encoder.cpp checks the format and runs them. Not
// exported.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/host.h"

#pragma GCC visibility push(hidden)
namespace hostcore::encoder {

static_assert(std::endian::native == std::endian::little, "the run finder reads words little-endian");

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

// Memory the encoder keeps from one import to the next, grown to the largest
// picture's need: an import after the first maps none of its own.
class KeptBuffer {
public:
    // Room for bytes; what was there before is not kept.
    std::uint8_t* Room(std::size_t bytes) {
        if (size_ < bytes) {
            bytes_.reset();
            size_ = 0;
            bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
            size_ = bytes;
        }
        return bytes_.get();
    }
    void Release() {
        bytes_.reset();
        size_ = 0;
    }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
};

// The segments' block (segments.cpp) and the slots of the batches
// (workers.cpp).
extern KeptBuffer keptBlocks;
extern KeptBuffer keptBatches;

// ---- Run coding (run_coding.cpp) ---------------------------------------------

// Literals are copied 32 bytes at a time, so the buffers they are copied
// from and into keep this much room past their end.
constexpr std::uint32_t CopySlack = 32;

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

// Whether a raster row is a stored row as it is (one plane, whole bytes):
// then the rows are coded where they lie.
bool StoredAsRead(const Geometry& g);
// Turns raster rows in place into stored rows.
void StoreRows(std::uint8_t* raster, std::uint32_t rows, const Geometry& g);

// Codes stored rows as a segment holds them: a coding byte, then the row
// run-length coded or, where that would not be shorter, raw.
class RowCoder {
public:
    explicit RowCoder(std::uint32_t rowBytes) { map_.Reserve(rowBytes); }

    // Codes a batch of stored rows, a raster row apart, into coded; ends[r]
    // is where row r's coding ends.
    void CodeRows(const std::uint8_t* raster, std::uint32_t rows, const Geometry& g, std::uint8_t* coded,
                  std::uint32_t* ends);

private:
    // out has room for 1 + n bytes and the slack; returns the bytes used.
    std::uint32_t Code(const std::uint8_t* row, std::uint32_t n, std::uint8_t* out);

    EqualMap map_;
    bool lastRaw_ = false;
};

// ---- Segments (segments.cpp) -------------------------------------------------

// Gathers bitmap rows into segments, one after another in a block of a few
// segments, each after its pad byte where it needs one. A full block is
// written out and filled again; an image whose records fit one block is
// written at the end, at once.
class SegmentWriter {
public:
    SegmentWriter(HostFile output, const Geometry& g, std::uint32_t position);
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

    // Closes the last segment and writes what is left.
    Status Finish();

private:
    static constexpr std::uint32_t BlockSize = 256 * 1024;

    // A segment and its pad byte.
    std::uint32_t SegmentRoom() const { return 1 + capacity_; }
    std::uint8_t* Block() { return block_; }

    Status OpenSegment();
    Status CloseSegment();
    Status WriteBlock();

    HostFile output_;
    Geometry g_;
    std::uint32_t position_;  // of the block's next byte in the output
    std::uint8_t* block_ = nullptr;
    std::uint32_t blockSize_ = 0;
    std::uint32_t fill_ = 0;     // bytes of the block in use
    std::uint32_t segment_ = 0;  // where the open segment starts in the block
    std::uint32_t capacity_ = 0;
    std::uint32_t used_ = 0;     // of the open segment, its header included
    std::uint16_t firstRow_ = 0;
    std::uint16_t rows_ = 0;
    std::uint16_t count_ = 0;
};

// ---- Workers (workers.cpp) ---------------------------------------------------

// Reads every row of the raster and writes the segments. Only a bilevel
// raster may end early; its missing rows are stored as zero rows.
Status EncodeRows(HostFile raster, SegmentWriter* writer, const Geometry& g);

// ---- Tables (tables.cpp) -----------------------------------------------------

// The tables that follow the segments: the standard colours for a planar
// image that came without a table (into *colorTable and *colorCount), and a
// pattern for each colour of an image of at most 16. table holds tableCount
// colours, or is null when there are none.
Status MakeTables(const Geometry& g, std::uint16_t tableCount, const std::uint8_t* table,
                  HostMem* colorTable, std::uint16_t* colorCount, HostMem* patternTable,
                  std::uint16_t* patternCount);

}  // namespace hostcore::encoder
#pragma GCC visibility pop

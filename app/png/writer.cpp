/*
 * Drives the writing of one PNG from Begin through Row to End. Begin writes the header chunks and
 * then picks one of two paths: a chunk pool that takes rows as they come, or a buffer that holds
 * the whole picture until End compresses it into a single IDAT. Whether pool_ is set tells Row and
 * End which path is in use. Failures, memory exceptions included, end in Fail, which records the
 * reason and returns false.
 */
#include "writer.h"

#include <cerrno>
#include <new>
#include <utility>

#include "chunks.h"
#include "pool.h"
#include "trials.h"

namespace pngwriter {

// The sink is not owned and has to outlive the writer.
PngWriter::PngWriter(ByteSink* sink, PngWriterOptions options) : sink_(sink), options_(std::move(options)) {}

// Defined here because destroying the unique_ptr needs the complete ChunkPool.
PngWriter::~PngWriter() = default;

// Has to follow a failed write directly, before another call can change errno.
bool PngWriter::Fail(PngStatus status) {
    error_ = {status, status == PngStatus::SinkFailed ? errno : 0};
    return false;
}

bool PngWriter::Begin(const PngLayout& layout) {
    try {
        layout_ = layout;
        rowBytes_ = layout.RowBytes();
        if (!WriteHead(sink_, layout_)) return Fail(PngStatus::SinkFailed);
        if (options_.trials || !options_.otherWays.empty()) {
            whole_.reserve(static_cast<std::size_t>(std::uint64_t{rowBytes_} * layout.height));
            return true;
        }
        pool_ = std::make_unique<ChunkPool>(sink_, options_, layout_);
        return true;
    } catch (const std::bad_alloc&) {
        return Fail(PngStatus::OutOfMemory);
    }
}

bool PngWriter::Row(const std::uint8_t* row) {
    try {
        if (!pool_) {
            whole_.insert(whole_.end(), row, row + rowBytes_);
            return true;
        }
        const PngStatus status = pool_->Row(row);
        return status == PngStatus::Ok || Fail(status);
    } catch (const std::bad_alloc&) {
        return Fail(PngStatus::OutOfMemory);
    }
}

bool PngWriter::End() {
    try {
        if (pool_) {
            const PngStatus status = pool_->End();
            return status == PngStatus::Ok || Fail(status);
        }
        // Row does not count on this path, so the byte total shows whether the number of rows is
        // right.
        if (whole_.size() != rowBytes_ * layout_.height) return Fail(PngStatus::RowsMissing);
        RawBytes stream;
        std::uint32_t adler = 1;
        // The zlib header byte for the highest level, which suits the trials; CompressEachWay
        // replaces it with the chosen way's.
        std::uint8_t header = 0xDA;
        if (options_.trials) {
            if (!CompressByTrial(whole_.data(), layout_, options_.trialSearch, options_.trialRules,
                                 options_.trialStrategies, options_.deflate.libdeflateLevel != 0, &stream, &adler)) {
                return Fail(PngStatus::OutOfMemory);
            }
        } else {
            // The writer's own filter and deflate settings go first, so they win ties.
            std::vector<PngWriterOptions::Way> ways = {{options_.filter, options_.deflate}};
            ways.insert(ways.end(), options_.otherWays.begin(), options_.otherWays.end());
            if (!CompressEachWay(whole_.data(), layout_, ways, options_.shareWays ? options_.workers : 0,
                                 options_.startThread, &stream, &adler, &header)) {
                return Fail(PngStatus::OutOfMemory);
            }
        }
        std::vector<std::uint8_t> idat;
        // Two header bytes and four of Adler-32 surround the stream: 100 bytes of deflate make an
        // IDAT of 106.
        idat.reserve(stream.size() + 6);
        idat.push_back(0x78);
        idat.push_back(header);
        idat.insert(idat.end(), stream.begin(), stream.end());
        idat.resize(idat.size() + 4);
        PutU32(idat.data() + idat.size() - 4, adler);
        if (!WriteChunk(sink_, "IDAT", idat.data(), idat.size()) || !WriteEnd(sink_)) {
            return Fail(PngStatus::SinkFailed);
        }
        return true;
    } catch (const std::bad_alloc&) {
        return Fail(PngStatus::OutOfMemory);
    }
}

// Counts the pool's threads only, so a picture kept whole gives 0.
unsigned PngWriter::WorkersStarted() const { return pool_ ? pool_->WorkersStarted() : 0; }

}  // namespace pngwriter

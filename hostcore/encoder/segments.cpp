// Segments: the coded rows gathered into bitmap segment records, in a block
// written out whenever it is full.
#include <algorithm>
#include <cstring>
#include <memory>

#include "encoder.h"
#include "hostcore/records.h"
#include "internal.h"

namespace hostcore::encoder {

using namespace records;

constinit KeptBuffer keptBlocks;

namespace {

void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

SegmentWriter::SegmentWriter(HostFile output, const Geometry& g, std::uint32_t position)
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
    block_ = keptBlocks.Room(blockSize_);
}

Status SegmentWriter::Finish() {
    if (const Status s = CloseSegment(); s != 0) return s;
    return WriteBlock();
}

Status SegmentWriter::OpenSegment() {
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

Status SegmentWriter::CloseSegment() {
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

// Written here, not behind: the block's copy into the page cache is the
// encoder's slowest step, and a thread of its own for it cost a wake-up
// each way per block, more than the write itself took.
Status SegmentWriter::WriteBlock() {
    if (fill_ == 0) return 0;
    const Status s = internal::Write(output_, block_, fill_);
    fill_ = 0;
    return s;
}

}  // namespace hostcore::encoder

// Reading record files. Every length and count comes from the file, so each
// is checked against the file's size and against what was read before any
// byte it names is touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostcore/records.h"
#include "hostcore/status.h"

namespace hostcore::records {

namespace {

// The bytes are joined by hand, low byte first, so the result depends neither on the host's byte
// order nor on the alignment of p: 0x34 0x12 gives 0x1234.
std::uint16_t GetU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
// Each byte is widened to 32 unsigned bits before its shift. As a plain int, a top byte of 0x80 or
// more would be shifted into the sign bit.
std::uint32_t GetU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// The attribute makes the compiler check the arguments against the format string. It stands on a
// separate declaration because GCC does not accept it in this place on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // vsnprintf cuts a longer text to 511 characters and still terminates it, so a long message
    // loses its end but cannot overrun the array.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Returns false whatever it is given, so that a caller can record an error and leave in one
// statement. An earlier error in the same object is overwritten.
bool Fail(ReadError* error, Status status, std::uint64_t offset, std::string text) {
    error->status = status;
    error->offset = offset;
    error->text = std::move(text);
    return false;
}

const char* RecordName(std::uint16_t signature) {
    switch (signature) {
    case SignatureGraphic: return "graphic";
    case SignatureBitmapHeader: return "bitmap-header";
    case SignatureSegment: return "bitmap-segment";
    case SignatureColorTable: return "color-table";
    case SignaturePatternTable: return "pattern-table";
    default: return "unknown";
    }
}

}  // namespace

// A read-only file seen through one window of its bytes.
class ByteSource {
public:
    // fd_ stays -1 until an open succeeds. The descriptor closed here is the object's own, either
    // opened from a path or duplicated, so a caller's descriptor stays open.
    ~ByteSource() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool Open(const char* path, ReadError* error) {
        fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            // errno is copied at once, because building the message may make library calls that
            // change it.
            const int e = errno;
            const Status s = e == ENOENT ? StatusFileNotFound : StatusFileAccess;
            return Fail(error, s, 0, Format("cannot open the record file: %s", std::strerror(e)));
        }
        return Sized(error);
    }

    // A duplicate of the caller's descriptor: only pread is used, so the
    // shared offset is never moved.
    bool Open(int fd, ReadError* error) {
        fd_ = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (fd_ < 0) {
            // A negative fd did not reach fcntl, so errno would hold some older failure; EBADF is
            // put in its place.
            const int e = fd < 0 ? EBADF : errno;
            return Fail(error, StatusFileAccess, 0, Format("cannot open the record file: %s", std::strerror(e)));
        }
        return Sized(error);
    }

    bool Sized(ReadError* error) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
            return Fail(error, StatusFileIsDirectory, 0, "the record file is a directory");
        }
        // The size is taken once, at the open, and later bounds are checked against this value.
        // Bytes appended to the file afterwards are not seen.
        size_ = static_cast<std::uint64_t>(st.st_size);
        // A small file needs no larger window than itself; the window is
        // zeroed when made, which a small convert would otherwise pay for.
        buffer_.resize(static_cast<std::size_t>(std::clamp<std::uint64_t>(size_, 1, BufferSize)));
        return true;
    }

    std::uint64_t Size() const { return size_; }
    std::uint64_t Position() const { return position_; }
    // Moves the position only. The window is kept, so going back a few bytes, as ItemReader::Next
    // does to read a header again, costs no system call while the target is still inside it.
    void Seek(std::uint64_t offset) { position_ = offset; }

    // n bytes from the position on, which the caller has checked lie inside
    // the file; false only when the system fails to read them.
    bool Take(void* out, std::size_t n) {
        auto* to = static_cast<std::uint8_t*>(out);
        while (n > 0) {
            // Each round copies what the window still holds and refills it at the new position.
            // With 100 bytes left in the window and n = 300, the first round copies 100, Fill
            // loads from there, and the next copies 200 if the window got that many. A successful
            // Fill yields at least one byte, so each round makes progress.
            if (!InWindow() && !Fill()) return false;
            const std::size_t at = static_cast<std::size_t>(position_ - windowStart_);
            const std::size_t part = std::min(n, windowLength_ - at);
            std::memcpy(to, buffer_.data() + at, part);
            to += part;
            n -= part;
            position_ += part;
        }
        return true;
    }

    // The byte at the position, or -1 when it cannot be read.
    int Byte() {
        // A byte is 0 to 255, so -1 cannot be mistaken for data. Callers must keep the result in
        // an int until they have tested it.
        if (!InWindow() && !Fill()) return -1;
        return buffer_[static_cast<std::size_t>(position_++ - windowStart_)];
    }

private:
    static constexpr std::size_t BufferSize = 256 * 1024;

    // With windowLength_ at 0 this is false for any position, which sends the first read, and the
    // one after a failed Fill, to the file.
    bool InWindow() const {
        return position_ >= windowStart_ && position_ < windowStart_ + windowLength_;
    }

    // Loads the window anew from the current position. The length is set to 0 before reading, so
    // that after a failure the old bytes are not taken for those at the new offset.
    bool Fill() {
        windowStart_ = position_;
        windowLength_ = 0;
        // No further than the size seen at the open: nothing past it is
        // ever asked for, and a read that only finds the end costs a call.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer_.size(), size_ > windowStart_ ? size_ - windowStart_ : 0));
        // pread may return fewer bytes than asked for, so the loop goes on until the window is
        // full or the file gives no more.
        while (windowLength_ < want) {
            const ssize_t n = ::pread(fd_, buffer_.data() + windowLength_, want - windowLength_,
                                      static_cast<off_t>(windowStart_ + windowLength_));
            if (n < 0 && errno == EINTR) continue;
            // An error or an early end after some bytes is not reported here: those bytes are
            // still good. The failure shows when a later Fill starts at the missing offset and
            // gets nothing.
            if (n <= 0) break;
            windowLength_ += static_cast<std::size_t>(n);
        }
        return windowLength_ > 0;
    }

    int fd_ = -1;
    std::uint64_t size_ = 0;
    // The object's own place in the file, kept apart from the descriptor's offset, which pread
    // leaves alone.
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> buffer_;
    // The first windowLength_ bytes of buffer_ are the file's bytes from windowStart_ on; whatever
    // lies behind them in the buffer is stale or zero.
    std::uint64_t windowStart_ = 0;
    std::size_t windowLength_ = 0;
};

// Rounds up to whole bytes: 13 pixels of 1 bit take (13 + 7) / 8 = 2 bytes, and 13 of 4 bits take
// (52 + 7) / 8 = 7.
std::uint64_t PlaneRowBytes(std::uint16_t width, std::uint8_t bitsPerPlane) {
    return (std::uint64_t{width} * bitsPerPlane + 7) / 8;
}

// Each plane is rounded up by itself before the planes are added. Three 1-bit planes of 13 pixels
// take 3 * 2 = 6 bytes, not the 5 that 39 packed bits would need.
std::uint64_t StoredRowBytes(const SegmentHeader& segment) {
    return segment.planes * PlaneRowBytes(segment.width, segment.bitsPerPlane);
}

const char* ItemName(const Item& item) {
    switch (item.kind) {
    case ItemKind::LeadingWord: return "leading-word";
    case ItemKind::Pad: return "pad";
    case ItemKind::Record: return RecordName(item.signature);
    }
    // Reached only if kind holds a value that is none of the enumerators. With no default in the
    // switch, the compiler can warn when a kind is added and not named here.
    return "unknown";
}

// ---- Items -----------------------------------------------------------------

ItemReader::ItemReader() = default;
// Defined below ByteSource because deleting the object that source_ owns needs the complete type.
ItemReader::~ItemReader() = default;

// Replacing source_ destroys the earlier source and closes its descriptor, so one reader can be
// opened again and starts at offset 0. After a failed open the new source has size 0, and Next
// would report a plain end of file; the caller must heed the result here.
bool ItemReader::Open(const char* path, ReadError* error) {
    source_ = std::make_unique<ByteSource>();
    position_ = 0;
    return source_->Open(path, error);
}

bool ItemReader::Open(int fd, ReadError* error) {
    source_ = std::make_unique<ByteSource>();
    position_ = 0;
    return source_->Open(fd, error);
}

// Reads one item's header and steps over its contents. False means either the end of the file,
// with the error left clear, or a failure, with its status set, so callers must look at
// error->status. position_ moves only on success, so a call after a failure meets the same item
// again.
bool ItemReader::Next(Item* item, ReadError* error) {
    *error = ReadError{};
    *item = Item{};
    const std::uint64_t size = source_->Size();
    const std::uint64_t at = position_;
    if (at >= size) return false;
    const std::uint64_t left = size - at;
    item->offset = at;
    source_->Seek(at);

    std::uint8_t head[RecordHeaderSize];
    // Near the end of the file only the remaining bytes are asked for, which keeps Take's
    // precondition. At least one byte is left here, so head[0] is set; the others may not be.
    const std::size_t peek = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof head));
    if (!source_->Take(head, peek)) {
        return Fail(error, StatusFileRead, at, Format("cannot read at offset %llu", static_cast<unsigned long long>(at)));
    }

    // The word counts only at offset 0 and must be tested before the record path, which would take
    // it for a signature. It is two bytes long, so the next item still starts at an even offset.
    if (at == 0 && peek >= 2 && GetU16(head) == LeadingWordValue) {
        item->kind = ItemKind::LeadingWord;
        item->length = 2;
        position_ = 2;
        return true;
    }
    // Records start at even offsets, and one of odd length is followed by a pad byte. A segment at
    // offset 100 with length 51 ends at 151; the pad stands there and the next record starts at
    // 152.
    if ((at & 1u) != 0) {
        if (head[0] != PadByte) {
            return Fail(error, StatusRecordCorrupt, at,
                        Format("byte 0x%02X at odd offset %llu: only a pad byte 0x3F may stand there",
                               head[0], static_cast<unsigned long long>(at)));
        }
        item->kind = ItemKind::Pad;
        item->length = 1;
        position_ = at + 1;
        return true;
    }
    // Must come before the signature and length are decoded, since bytes of head beyond peek were
    // not filled. It comes after the two shorter items, which may end the file with fewer bytes
    // than a record header.
    if (left < RecordHeaderSize) {
        return Fail(error, StatusRecordTruncated, at,
                    Format("truncated record at offset %llu: its header needs 6 bytes, %llu remain",
                           static_cast<unsigned long long>(at), static_cast<unsigned long long>(left)));
    }

    item->kind = ItemKind::Record;
    item->signature = GetU16(head);
    // The length counts the whole record, its own 6-byte header included; the checks and the step
    // to the next item below rely on that.
    item->length = GetU32(head + 2);
    const auto offsetText = static_cast<unsigned long long>(at);
    const auto lengthText = static_cast<unsigned long long>(item->length);
    const char* name = RecordName(item->signature);

    std::uint64_t fixed = 0;  // the length a record of this kind must have, if any
    // Set for the two table kinds only, so further down a value other than 0 also serves as the
    // test for a table.
    std::uint64_t entrySize = 0;
    switch (item->signature) {
    case SignatureGraphic: fixed = GraphicRecordSize; break;
    case SignatureBitmapHeader: fixed = BitmapHeaderSize; break;
    case SignatureColorTable: entrySize = ColorEntrySize; break;
    case SignaturePatternTable: entrySize = PatternEntrySize; break;
    case SignatureSegment: break;
    // An unknown record is refused, not skipped by its length: a wrong signature leaves no reason
    // to believe the length beside it.
    default:
        return Fail(error, StatusRecordCorrupt, at,
                    Format("unknown record signature %u at offset %llu", item->signature, offsetText));
    }
    if (fixed != 0 && item->length != fixed) {
        return Fail(error, StatusRecordCorrupt, at,
                    Format("%s record at offset %llu has length %llu; it must be %llu", name,
                           offsetText, lengthText, static_cast<unsigned long long>(fixed)));
    }
    const std::uint64_t least = item->signature == SignatureSegment ? SegmentHeaderSize : RecordHeaderSize;
    // Besides protecting the header reads, this keeps the subtraction of RecordHeaderSize below
    // from wrapping and makes sure that position_ advances. A length of 0 would return the same
    // record for ever.
    if (item->length < least) {
        return Fail(error, StatusRecordCorrupt, at,
                    Format("%s record at offset %llu has length %llu, less than its %llu-byte header",
                           name, offsetText, lengthText, static_cast<unsigned long long>(least)));
    }
    if (entrySize != 0 && (item->length - RecordHeaderSize) % entrySize != 0) {
        return Fail(error, StatusRecordCorrupt, at,
                    Format("%s record at offset %llu has length %llu: not a whole number of %llu-byte entries",
                           name, offsetText, lengthText, static_cast<unsigned long long>(entrySize)));
    }
    // Tested after the checks on the record's own shape, so a malformed length is reported as
    // corrupt and only a plausible record that the file cuts off as truncated. ReadPicturesFrom
    // depends on the difference: only a truncated record can become a partial tail.
    if (item->length > left) {
        return Fail(error, StatusRecordTruncated, at,
                    Format("truncated %s record at offset %llu: length %llu, but only %llu bytes remain",
                           name, offsetText, lengthText, static_cast<unsigned long long>(left)));
    }

    std::uint8_t body[BitmapHeaderSize];
    if (item->signature == SignatureBitmapHeader || item->signature == SignatureSegment) {
        const std::size_t n = item->signature == SignatureBitmapHeader ? BitmapHeaderSize : SegmentHeaderSize;
        // Goes back to the record's start, so the indexes into body count from there and the first
        // field after signature and length is at 6. The length checks above have shown that n
        // bytes lie inside the record and the file.
        source_->Seek(at);
        if (!source_->Take(body, n)) {
            return Fail(error, StatusFileRead, at, Format("cannot read at offset %llu", offsetText));
        }
    }
    if (item->signature == SignatureBitmapHeader) {
        BitmapHeader& b = item->bitmap;
        b.reserved1 = GetU16(body + 6);
        b.reserved2 = GetU16(body + 8);
        std::memcpy(b.reserved3, body + 10, sizeof b.reserved3);
        b.width = GetU16(body + 22);
        b.height = GetU16(body + 24);
        b.pixelBits = GetU16(body + 26);
        b.samplesPerPixel = GetU16(body + 28);
        b.sampleBits = GetU16(body + 30);
        b.segmentCount = GetU16(body + 32);
        b.colorCount = GetU16(body + 34);
        b.patternCount = GetU16(body + 36);
    } else if (item->signature == SignatureSegment) {
        SegmentHeader& s = item->segment;
        s.firstRow = GetU16(body + 6);
        s.rowCount = GetU16(body + 8);
        s.width = GetU16(body + 10);
        s.planes = body[12];
        s.bitsPerPlane = body[13];
    } else if (entrySize != 0) {
        // The remainder was shown to be 0, so the division is exact. A table of length 6 is only a
        // header and has 0 entries.
        item->entries = static_cast<std::uint32_t>((item->length - RecordHeaderSize) / entrySize);
    }
    // Moves past the contents without reading them. Pixel and table bytes stay in the file until
    // PictureRows asks for them.
    position_ = at + item->length;
    return true;
}

// ---- Pictures --------------------------------------------------------------

bool ReadPictures(const char* path, std::vector<Picture>* pictures, ReadError* error) {
    // Without a tail to fill in, a record cut off at the end of the file is an ordinary error.
    return ReadPictures(path, pictures, error, nullptr);
}

// An offset of 0 means that no bitmap header was seen: a graphic record must come first, so a real
// one cannot stand at 0. The counts in the header must then match what followed it.
bool PictureComplete(const Picture& p) {
    return p.headerOffset != 0 && p.header.pixelBits != 0 && p.header.segmentCount == p.segments.size() &&
           p.header.colorCount == p.colorEntries && p.header.patternCount == p.patternEntries;
}

namespace {

// Whether a picture that the file ends in stops where an import stops when
// it is killed: before its bitmap header is filled in (the pixels are
// written between the two), or before its tables. A picture whose counts
// disagree otherwise is damaged, not cut short.
bool CutShort(const Picture& p) {
    if (p.header.pixelBits == 0) return true;
    // Tables come after all segments, so their absence shows that writing may have stopped among
    // the segments. A count of 5 with 3 segments and no table is cut short; 3 counted with 5
    // present, or 5 counted with 3 and a colour table, is damage.
    const bool noTables = p.colorOffset == 0 && p.patternOffset == 0;
    // A copy cut short between two segments, or before the first.
    if (p.header.segmentCount != p.segments.size()) return p.segments.size() < p.header.segmentCount && noTables;
    if (p.header.colorCount != 0 && noTables) return true;
    // The colours are all there, or none were due, and only the pattern table is missing. A colour
    // table with the wrong number of entries gives false, as damage.
    return p.header.colorCount == p.colorEntries && p.header.patternCount != 0 && p.patternOffset == 0;
}

// Why a picture that the file ends in is not whole.
std::string IncompleteText(const Picture& p) {
    // The tests run in the same order as in CutShort, so the last text is left for the case where
    // a table is missing.
    const auto at = static_cast<unsigned long long>(p.graphicOffset);
    if (p.headerOffset == 0) return Format("graphic record at offset %llu is not followed by a bitmap header", at);
    if (p.header.pixelBits == 0) {
        return Format("the bitmap header at offset %llu is still the one written before the pixels",
                      static_cast<unsigned long long>(p.headerOffset));
    }
    if (p.header.segmentCount != p.segments.size()) {
        return Format("the bitmap header at offset %llu counts %u segments, but %zu follow it",
                      static_cast<unsigned long long>(p.headerOffset), p.header.segmentCount, p.segments.size());
    }
    return Format("the picture at offset %llu lacks its colour or pattern table", at);
}

// The pictures of a record file that `opened` says the reader has open.
bool ReadPicturesFrom(ItemReader& reader, bool opened, std::vector<Picture>* pictures, ReadError* error,
                      PartialTail* tail) {
    if (tail != nullptr) *tail = PartialTail{};
    pictures->clear();
    // Next clears the error when it starts, so going on after a failed open would lose the reason
    // and look like an empty file.
    if (!opened) return false;
    // Where the current picture stands: what may come next.
    enum class At { Outside, Graphic, Bitmap, Colors, Patterns } at = At::Outside;
    Item item;
    // Where each picture begins, the pad byte before its graphic record
    // included; and where the item read last ended.
    std::vector<std::uint64_t> starts;
    std::uint64_t padAt = 0;
    bool padBefore = false;
    bool trailingPad = false;
    // Runs the items through a small state machine: a graphic record, its bitmap header, any
    // number of segments, then at most one colour table and one pattern table. The loop ends both
    // at the end of the file and on an error; error->status tells them apart below.
    while (reader.Next(&item, error)) {
        trailingPad = item.kind == ItemKind::Pad;
        if (item.kind == ItemKind::Pad) {
            padAt = item.offset;
            padBefore = true;
            continue;
        }
        // The flag is saved and cleared at once, so a pad byte counts only for the item directly
        // after it.
        const bool afterPad = padBefore;
        padBefore = false;
        if (item.kind != ItemKind::Record) continue;
        const auto offset = static_cast<unsigned long long>(item.offset);
        const char* name = ItemName(item);
        // Records in the wrong order are damage, so this error is returned straight from the loop
        // and does not reach the search for a partial tail.
        auto misplaced = [&](const char* why) {
            return Fail(error, StatusRecordCorrupt, item.offset,
                        Format("%s record at offset %llu %s", name, offset, why));
        };
        switch (item.signature) {
        case SignatureGraphic:
            // A graphic record may follow any other state and so ends the picture before it.
            // Whether that picture's counts agree is not checked here; PictureRows::OpenOn does
            // that before rows are read.
            if (at == At::Graphic) return misplaced("follows a graphic record that has no bitmap header");
            pictures->emplace_back();
            pictures->back().graphicOffset = item.offset;
            // One entry is added for each picture, so starts.back() belongs to pictures->back().
            starts.push_back(afterPad ? padAt : item.offset);
            at = At::Graphic;
            break;
        case SignatureBitmapHeader:
            if (at != At::Graphic) return misplaced("does not follow a graphic record");
            pictures->back().headerOffset = item.offset;
            pictures->back().header = item.bitmap;
            at = At::Bitmap;
            break;
        case SignatureSegment:
            if (at != At::Bitmap) return misplaced("stands outside a picture's bitmap");
            // The state stays at Bitmap, so more segments may follow. Only the place and header of
            // each are kept, not its pixels.
            pictures->back().segments.push_back({item.offset, item.length, item.segment});
            break;
        case SignatureColorTable:
            if (at != At::Bitmap) return misplaced("stands outside a picture's bitmap");
            // Points past the record header at the first entry, so it cannot be 0, and CutShort
            // can read 0 as no table. Moving on to Colors makes a second colour table, or a later
            // segment, misplaced.
            pictures->back().colorOffset = item.offset + RecordHeaderSize;
            pictures->back().colorEntries = item.entries;
            at = At::Colors;
            break;
        case SignaturePatternTable:
            // The colour table is optional, so a pattern table may also follow the bitmap
            // directly.
            if (at != At::Bitmap && at != At::Colors) return misplaced("stands outside a picture's bitmap");
            pictures->back().patternOffset = item.offset + RecordHeaderSize;
            pictures->back().patternEntries = item.entries;
            at = At::Patterns;
            break;
        default:
            return misplaced("is of no known kind");
        }
    }
    if (tail != nullptr) {
        // A partial picture can only be the last one begun: the one the
        // error or the end of the file falls into, or a new one that the
        // error or a lone pad byte begins after a whole picture.
        const bool lastWhole = pictures->empty() || (at != At::Graphic && PictureComplete(pictures->back()));
        const bool failed = error->status != 0;
        // Only truncation can mean that writing stopped early. A read failure or a corrupt record
        // remains an error even when a tail was asked for.
        const bool cut = failed && error->status == StatusRecordTruncated;
        std::uint64_t start = 0;
        bool partial = false;
        const bool lastCutShort =
            !lastWhole && (cut || (!failed && (at == At::Graphic || CutShort(pictures->back()))));
        if (lastCutShort) {
            partial = true;
            start = starts.back();
            // The text must be made before pop_back, as it reads the picture. If Next already
            // failed, its more exact message about the cut record is kept.
            if (!failed) *error = ReadError{StatusRecordTruncated, start, IncompleteText(pictures->back())};
            pictures->pop_back();
        } else if (lastWhole && (cut || (!failed && trailingPad))) {
            partial = true;
            // If a whole picture ends at 1001, a pad stands there and a record cut short begins at
            // 1002, the tail starts at 1001. Without the pad it starts at the record itself.
            start = cut ? (padBefore ? padAt : error->offset) : padAt;
            if (!cut) {
                *error = ReadError{StatusRecordTruncated, start,
                                   "a pad byte at offset " + std::to_string(start) + " ends the file"};
            }
        }
        // The finding moves from error to tail and the call succeeds with the whole pictures only,
        // so a caller that passes a tail must look at tail->found.
        if (partial) {
            tail->found = true;
            tail->offset = start;
            tail->text = error->text;
            *error = ReadError{};
            return true;
        }
    }
    // The pictures gathered before the error stay in the vector, so a caller must not take a
    // filled list for success.
    if (error->status != 0) return false;
    // Reached in this state only without a tail, since a tail would have taken up the unfinished
    // picture above.
    if (at == At::Graphic) {
        const Picture& last = pictures->back();
        return Fail(error, StatusRecordTruncated, last.graphicOffset,
                    Format("graphic record at offset %llu is not followed by a bitmap header",
                           static_cast<unsigned long long>(last.graphicOffset)));
    }
    return true;
}

}  // namespace

bool ReadPictures(const char* path, std::vector<Picture>* pictures, ReadError* error, PartialTail* tail) {
    ItemReader reader;
    // The reader lives only for this call. What is returned are offsets and headers, and
    // PictureRows opens the file again for the pixels.
    return ReadPicturesFrom(reader, reader.Open(path, error), pictures, error, tail);
}

bool ReadPictures(int fd, std::vector<Picture>* pictures, ReadError* error, PartialTail* tail) {
    ItemReader reader;
    return ReadPicturesFrom(reader, reader.Open(fd, error), pictures, error, tail);
}

// ---- Rows ------------------------------------------------------------------

PictureRows::PictureRows() = default;
PictureRows::~PictureRows() = default;

bool PictureRows::Open(const char* path, const Picture& picture, ReadError* error) {
    return OpenOn(path, -1, picture, error);
}

bool PictureRows::Open(int fd, const Picture& picture, ReadError* error) { return OpenOn(nullptr, fd, picture, error); }

bool PictureRows::OpenOn(const char* path, int fd, const Picture& picture, ReadError* error) {
    *error = ReadError{};
    // Only the address is kept, and Next and EnterSegment read through it. The picture must
    // therefore outlive this object's use of it and must not move, as it would when a vector that
    // holds it grows.
    picture_ = &picture;
    segment_ = 0;
    rowsLeft_ = 0;
    row_ = 0;
    const BitmapHeader& h = picture.header;
    const auto headerAt = static_cast<unsigned long long>(picture.headerOffset);
    if (h.segmentCount != picture.segments.size()) {
        return Fail(error, StatusRecordCorrupt, picture.headerOffset,
                    Format("bitmap header at offset %llu counts %u segments, but %zu follow it",
                           headerAt, h.segmentCount, picture.segments.size()));
    }
    if (h.colorCount != picture.colorEntries) {
        return Fail(error, StatusRecordCorrupt, picture.headerOffset,
                    Format("bitmap header at offset %llu counts %u colours, but the colour table holds %u",
                           headerAt, h.colorCount, picture.colorEntries));
    }
    if (h.patternCount != picture.patternEntries) {
        return Fail(error, StatusRecordCorrupt, picture.headerOffset,
                    Format("bitmap header at offset %llu counts %u patterns, but the pattern table holds %u",
                           headerAt, h.patternCount, picture.patternEntries));
    }
    // The segments must cover the rows from the top down without gap or overlap; nextRow is the
    // first row not yet covered.
    std::uint32_t nextRow = 0;
    for (std::size_t i = 0; i < picture.segments.size(); ++i) {
        const SegmentRef& s = picture.segments[i];
        const SegmentHeader& g = s.header;
        const auto at = static_cast<unsigned long long>(s.offset);
        if (g.width != h.width) {
            return Fail(error, StatusRecordCorrupt, s.offset,
                        Format("bitmap segment at offset %llu is %u pixels wide, its picture %u",
                               at, g.width, h.width));
        }
        const bool depthOk = g.bitsPerPlane == 1 || g.bitsPerPlane == 2 || g.bitsPerPlane == 4 ||
                             g.bitsPerPlane == 8;
        // Planes times bits may be at most 16: 3 planes of 4 bits pass with 12, while 4 of 8 make
        // 32 and are refused. A 1-bit picture takes only a single plane of 1 bit.
        if (g.planes == 0 || !depthOk || g.planes * g.bitsPerPlane > 16 ||
            (h.pixelBits == 1 && (g.planes != 1 || g.bitsPerPlane != 1))) {
            return Fail(error, StatusRecordCorrupt, s.offset,
                        Format("bitmap segment at offset %llu has %u planes of %u bits, which its "
                               "picture cannot hold", at, g.planes, g.bitsPerPlane));
        }
        // All segments must share one layout, because a single rowBytes_ serves the whole picture.
        // The first is exempt, as planes_ and bits_ are not yet set from this picture.
        if (i > 0 && (g.planes != planes_ || g.bitsPerPlane != bits_)) {
            return Fail(error, StatusRecordCorrupt, s.offset,
                        Format("bitmap segment at offset %llu has %u planes of %u bits, the one "
                               "before it %u of %u", at, g.planes, g.bitsPerPlane, planes_, bits_));
        }
        // For a height of 100, a first segment of 40 rows must be followed by one with firstRow 40
        // and at most 60 rows. A count of 0 is refused too, since Next takes rowsLeft_ == 0 to
        // mean that a segment has still to be entered.
        if (g.firstRow != nextRow || g.rowCount == 0 || nextRow + g.rowCount > h.height) {
            return Fail(error, StatusRecordCorrupt, s.offset,
                        Format("bitmap segment at offset %llu holds rows %u to %u; row %u of %u "
                               "was due", at, g.firstRow, g.firstRow + g.rowCount - 1, nextRow,
                               h.height));
        }
        planes_ = g.planes;
        bits_ = g.bitsPerPlane;
        nextRow += g.rowCount;
    }
    const bool noPixels = h.width == 0 || h.height == 0;
    // With a height of 0 any segment has already failed the row check above, so this catches a
    // width of 0.
    if (noPixels && !picture.segments.empty()) {
        return Fail(error, StatusRecordCorrupt, picture.segments[0].offset,
                    Format("bitmap segment at offset %llu belongs to a picture of no pixels (%u x %u)",
                           static_cast<unsigned long long>(picture.segments[0].offset), h.width, h.height));
    }
    // The loop only keeps the segments from passing the height; this makes sure that they reach
    // it.
    if (!noPixels && nextRow != h.height) {
        return Fail(error, StatusRecordCorrupt, picture.headerOffset,
                    Format("the segments of the bitmap header at offset %llu hold %u rows of %u",
                           headerAt, nextRow, h.height));
    }
    if (picture.segments.empty()) {
        // A picture without pixels: its rows, if any, are of no bytes.
        planes_ = 1;
        // No segment has set the layout, and values from an earlier Open could still be there, so
        // one is chosen from the header's pixelBits.
        bits_ = h.pixelBits == 1 ? 1 : 8;
    }
    // The number of bytes that Next writes for a row, planes one after another: 13 pixels in 3
    // planes of 1 bit make 3 * 2 = 6. The caller's buffer must hold that many.
    rowBytes_ = planes_ * PlaneRowBytes(h.width, bits_);

    source_ = std::make_unique<ByteSource>();
    if (!(path != nullptr ? source_->Open(path, error) : source_->Open(fd, error))) return false;
    // The table is loaded whole at the open, so reading rows later needs no seek away from the
    // segments. With no entries this also empties a table left from an earlier picture.
    colors_.resize(std::size_t{picture.colorEntries} * ColorEntrySize);
    if (!colors_.empty()) {
        // The offsets come from an earlier reading of the file, which may have changed since, and
        // Take relies on its caller for this check.
        if (picture.colorOffset + colors_.size() > source_->Size()) {
            return Fail(error, StatusRecordTruncated, picture.colorOffset,
                        Format("colour table at offset %llu runs past the end of the file",
                               static_cast<unsigned long long>(picture.colorOffset)));
        }
        source_->Seek(picture.colorOffset);
        if (!source_->Take(colors_.data(), colors_.size())) {
            return Fail(error, StatusFileRead, picture.colorOffset, "cannot read the colour table");
        }
    }
    return true;
}

// Setting rowsLeft_ to 0 makes the following Next enter the first segment again, which does the
// seek. The open file and the colour table are kept.
void PictureRows::Rewind() {
    segment_ = 0;
    rowsLeft_ = 0;
    row_ = 0;
}

bool PictureRows::EnterSegment(ReadError* error) {
    const SegmentRef& s = picture_->segments[segment_];
    // Checked again against the size seen at this open, because the picture was gathered through
    // another one and the file may be shorter now.
    if (s.offset + s.length > source_->Size()) {
        return Fail(error, StatusRecordTruncated, s.offset,
                    Format("bitmap segment at offset %llu runs past the end of the file",
                           static_cast<unsigned long long>(s.offset)));
    }
    source_->Seek(s.offset + SegmentHeaderSize);
    // An offset in the file, not a length, so Next can compare it directly with the source's
    // position.
    segmentEnd_ = s.offset + s.length;
    rowsLeft_ = s.header.rowCount;
    return true;
}

// Decodes the next row into row. On failure the buffer may be partly written, and the source may
// stand in the middle of a row, so reading should start over with Rewind or Open.
bool PictureRows::Next(std::uint8_t* row, ReadError* error) {
    *error = ReadError{};
    // Asking for a row past the last is an error and not a quiet end, so the caller has to count
    // the rows by the picture's height.
    if (row_ >= picture_->header.height) {
        return Fail(error, StatusRecordCorrupt, picture_->headerOffset, "no rows are left to read");
    }
    if (rowsLeft_ == 0 && !EnterSegment(error)) return false;
    const SegmentRef& s = picture_->segments[segment_];
    const auto segmentAt = static_cast<unsigned long long>(s.offset);
    // row_ runs on from segment to segment, so the row in these messages is counted from the top
    // of the picture.
    auto overrun = [&](std::uint64_t at) {
        return Fail(error, StatusRecordCorrupt, at,
                    Format("row %u of the bitmap segment at offset %llu runs past the segment's end "
                           "(offset %llu)", row_, segmentAt, static_cast<unsigned long long>(at)));
    };
    auto unreadable = [&](std::uint64_t at) {
        return Fail(error, StatusFileRead, at,
                    Format("cannot read at offset %llu", static_cast<unsigned long long>(at)));
    };

    std::uint64_t at = source_->Position();
    // ByteSource knows only the end of the file. The segment's end must be tested before each read
    // here, or a damaged row would go on into the next record.
    if (at >= segmentEnd_) return overrun(at);
    const int coding = source_->Byte();
    if (coding < 0) return unreadable(at);
    if (coding == RowRaw) {
        // The coding byte lay before segmentEnd_, so the position is at most segmentEnd_ and the
        // subtraction cannot wrap.
        if (segmentEnd_ - source_->Position() < rowBytes_) return overrun(segmentEnd_);
        if (!source_->Take(row, rowBytes_)) return unreadable(source_->Position());
    } else if (coding == RowRunLength) {
        std::uint64_t filled = 0;
        while (filled < rowBytes_) {
            at = source_->Position();
            if (at >= segmentEnd_) return overrun(at);
            const int control = source_->Byte();
            if (control < 0) return unreadable(at);
            // A control byte below 0x80 announces 1 to 128 bytes to copy: 0x04 copies the next 5.
            // From 0x80 on, it repeats the one byte that follows: 0x85 writes it 5 + MinRun times.
            const std::uint64_t count = control < 0x80 ? static_cast<std::uint64_t>(control) + 1
                                                      : static_cast<std::uint64_t>(control) - 0x80 + MinRun;
            // A code may not run on into the next row. The test comes before anything is written,
            // so the caller's buffer is not overrun.
            if (count > rowBytes_ - filled) {
                return Fail(error, StatusRecordCorrupt, at,
                            Format("row %u of the bitmap segment at offset %llu: the code at offset "
                                   "%llu runs past the row's end", row_, segmentAt,
                                   static_cast<unsigned long long>(at)));
            }
            if (control < 0x80) {
                if (segmentEnd_ - source_->Position() < count) return overrun(segmentEnd_);
                if (!source_->Take(row + filled, count)) return unreadable(source_->Position());
            } else {
                // The control byte may have been the last one in the segment, so the value byte
                // needs a check of its own.
                if (source_->Position() >= segmentEnd_) return overrun(segmentEnd_);
                const int value = source_->Byte();
                if (value < 0) return unreadable(source_->Position());
                std::memset(row + filled, value, count);
            }
            filled += count;
        }
    } else {
        return Fail(error, StatusRecordCorrupt, at,
                    Format("row %u of the bitmap segment at offset %llu has coding %d at offset %llu; "
                           "only 0 (raw) and 1 (run-length) exist", row_, segmentAt, coding,
                           static_cast<unsigned long long>(at)));
    }
    ++row_;
    if (--rowsLeft_ == 0) {
        // After its last row a segment must be used up exactly. Leftover bytes mean that its
        // length and its rows disagree, and the call fails although the row itself was decoded.
        if (source_->Position() != segmentEnd_) {
            return Fail(error, StatusRecordCorrupt, source_->Position(),
                        Format("bitmap segment at offset %llu holds %llu bytes past its last row",
                               segmentAt,
                               static_cast<unsigned long long>(segmentEnd_ - source_->Position())));
        }
        // The next call finds rowsLeft_ at 0 and seeks to the following segment by its recorded
        // offset, which also passes over a pad byte between the two.
        ++segment_;
    }
    return true;
}

}  // namespace hostcore::records

// pcximport show: the items of a record file, one a line.
#include <cinttypes>
#include <cstdio>

#include "commands/commands.h"
#include "commands/common.h"
#include "hostcore/records.h"
#include "messages/terminal.h"
#include "os/journal.h"
#include "os/paths.h"
#include "pipeline/info.h"

namespace pcxapp::commands {
namespace {

// Every line starts with offset, signature, length and name. An item that is not a record has no
// signature and prints "-" there, which keeps the columns in place for a program that splits the
// line.
void PrintItem(const hostcore::records::Item& item) {
    using namespace hostcore::records;
    const auto offset = static_cast<unsigned long long>(item.offset);
    const auto length = static_cast<unsigned long long>(item.length);
    if (item.kind != ItemKind::Record) {
        std::printf("%llu - %llu %s%s\n", offset, length, ItemName(item),
                    item.kind == ItemKind::LeadingWord ? " value=1" : "");
        return;
    }
    std::printf("%llu %u %llu %s", offset, item.signature, length, ItemName(item));
    switch (item.signature) {
    case SignatureBitmapHeader: {
        const BitmapHeader& b = item.bitmap;
        std::printf(" reserved1=%u reserved2=%u reserved3=", b.reserved1, b.reserved2);
        // Two digits a byte with nothing between them: the bytes 0 and 16 print as 0010.
        for (const std::uint8_t byte : b.reserved3) std::printf("%02x", byte);
        std::printf(" width=%u height=%u pixelBits=%u samplesPerPixel=%u sampleBits=%u"
                    " segmentCount=%u colorCount=%u patternCount=%u",
                    b.width, b.height, b.pixelBits, b.samplesPerPixel, b.sampleBits,
                    b.segmentCount, b.colorCount, b.patternCount);
        break;
    }
    case SignatureSegment: {
        const SegmentHeader& s = item.segment;
        std::printf(" firstRow=%u rowCount=%u width=%u planes=%u bitsPerPlane=%u", s.firstRow,
                    s.rowCount, s.width, s.planes, s.bitsPerPlane);
        break;
    }
    case SignatureColorTable:
    case SignaturePatternTable: std::printf(" count=%u", item.entries); break;
    default: break;
    }
    std::printf("\n");
}

// Reads the file twice: ReadPictures finds where a partial picture begins, then ItemReader lists
// the items up to that point.
int Run(const cli::Arguments& a) {
    if (a.operands.size() != 1) return cli::UsageError("show needs one RECORDS file");
    const std::string& path = a.operands[0];
    Recovery recovery;
    Failure failure;
    if (!RecoverBeforeReading(path, path, 0, &recovery, &failure)) return Failed(failure);
    if (!recovery.note.empty()) terminal::PrintLine("pcximport: " + recovery.note);
    // A partial picture at the end (an import that did not finish) is not
    // listed: the whole ones before it are, then where it begins.
    std::vector<hostcore::records::Picture> pictures;
    hostcore::records::ReadError pictureError;
    hostcore::records::PartialTail tail;
    // A failure without a partial tail is not reported here. The listing below still prints the
    // items before the damage and then reports what stopped it.
    const bool partial = hostcore::records::ReadPictures(path.c_str(), &pictures, &pictureError, &tail) && tail.found;
    hostcore::records::ItemReader reader;
    hostcore::records::ReadError readError;
    // Holds readError by reference, so it reports whatever Open or Next stored last, and swaps the
    // text where the file turns out to be a PCX picture.
    auto readFailure = [&] {
        if (LooksLikePcx(path)) {
            readError.text = PcxNotRecordsText;
        }
        return Failed({path, readError.text, readError.status});
    };
    Failure unreadable;
    if (!CheckReadable(path, &unreadable)) return Failed(unreadable);
    if (!reader.Open(path.c_str(), &readError)) return readFailure();
    hostcore::records::Item item;
    bool any = false;
    while (reader.Next(&item, &readError)) {
        // With the tail at 900 an item at 880 is printed, and the one at 900 ends the loop.
        if (partial && item.offset >= tail.offset) break;
        PrintItem(item);
        any = true;
    }
    // Standard output is buffered, so without this the failure printed next could appear ahead of
    // the items when both go to the same place.
    std::fflush(stdout);
    if (partial) {
        // What is left is the size less the tail's offset: 1000 bytes with the tail at 900 leave
        // 100.
        const std::int64_t size = FileSize(path);
        return Failed({path,
                       "the file ends in a partial picture at offset " + std::to_string(tail.offset) + ", " +
                           std::to_string(size - static_cast<std::int64_t>(tail.offset)) +
                           " bytes left by an import that did not finish (" + tail.text + "); 'pcximport repair " +
                           QuotedName(path) + "' cuts it off",
                       hostcore::StatusRecordTruncated});
    }
    // Next also returns false at the plain end of the file, where the status is 0. Once an item
    // has been printed the file is taken for a record file, so the guess that it is a PCX picture
    // is passed over.
    if (readError.status != 0) return any ? Failed({path, readError.text, readError.status}) : readFailure();
    return cli::ExitOk;
}

}  // namespace

const cli::Command Show{
    "show",
    {"RECORDS"},
    "lists the items of a record file: OFFSET SIGNATURE LENGTH NAME fields.",
    {&cli::options::Help},
    Run,
};

}  // namespace pcxapp::commands

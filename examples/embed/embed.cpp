// A program that embeds the host: it loads the PCX filter as a plugin, has it
// import one PCX file into a new record file, then reads the record file back
// with the record reader and decodes every row of its picture.
//
//   pcx-embed [--filter PATH] INPUT.pcx RECORDS
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hostcore/hostcore.h"
#include "hostcore/records.h"
#include "hostcore/status.h"

#ifndef PCXHOST_FILTER
#error "PCXHOST_FILTER must name the installed filter (pkg-config --variable=filter pcxhost)"
#endif

namespace {

// ImportPCX's five arguments: the record file, the flags (bit 0: start it
// afresh), the module whose texts report failures, one unread value and the
// PCX file.
using ImportFunction = Status (*)(const char* outputPath, std::uint32_t flags,
                                  HostModule messageModule, std::uint32_t unread,
                                  const char* inputPath);
constexpr std::uint32_t CreateRecordFile = 1;

// The filter shows progress at level 6 and the text of its own failures at
// level 0, through the display hook.
std::string lastFailureText;

std::int32_t Show(const char* text, std::uint16_t level) {
    if (level == 0) {
        lastFailureText = text;
    } else {
        std::fprintf(stderr, "filter: %s\n", text);
    }
    return 1;
}

std::string TextOf(Status status) {
    if ((status & StatusReported) != 0 && !lastFailureText.empty()) return lastFailureText;
    const char* text = hostcore::HostText(status);
    return text != nullptr ? text : "unknown status";
}

int Fail(const std::string& file, const std::string& text, Status status) {
    std::fprintf(stderr, "pcx-embed: %s: %s (status 0x%04X)\n", file.c_str(), text.c_str(), status);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string filterPath = PCXHOST_FILTER;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--filter") == 0) {
        filterPath = argv[2];
        first = 3;
    }
    if (argc - first != 2) {
        std::fprintf(stderr, "usage: pcx-embed [--filter PATH] INPUT.pcx RECORDS\n");
        return 2;
    }
    const char* input = argv[first];
    const char* records = argv[first + 1];

    // Load the filter; its entry point runs during the load.
    HostModule module = 0;
    if (const Status s = hostcore::LoadModule(filterPath.c_str(), &module); s != 0) {
        return Fail(filterPath, TextOf(s), s);
    }
    void* entry = hostcore::FindModuleSymbol(module, "ImportPCX");
    if (entry == nullptr) {
        hostcore::UnloadModule(module);
        return Fail(filterPath, TextOf(hostcore::StatusModuleNoEntry), hostcore::StatusModuleNoEntry);
    }
    ImportFunction import = nullptr;
    std::memcpy(&import, &entry, sizeof import);  // a symbol's address as a function

    hostcore::SetDisplayHook(Show);
    hostcore::ClearFileWriteFailure(records);
    // The filter's own module carries the texts of its failures.
    const Status status = import(records, CreateRecordFile, module, 0, input);
    hostcore::SetDisplayHook(nullptr);
    hostcore::UnloadModule(module);
    if (status != 0) return Fail(input, TextOf(status), status);
    // The filter does not look at every write it makes; the host remembers
    // the first that failed.
    if (const Status s = hostcore::FileWriteFailure(records); s != 0) return Fail(records, TextOf(s), s);

    // Read the record file back: its pictures, then every row of the first.
    namespace rec = hostcore::records;
    std::vector<rec::Picture> pictures;
    rec::ReadError error;
    if (!rec::ReadPictures(records, &pictures, &error)) return Fail(records, error.text, error.status);
    if (pictures.empty()) return Fail(records, "no picture", hostcore::StatusNoSuchPicture);
    const rec::Picture& picture = pictures.front();
    rec::PictureRows rows;
    if (!rows.Open(records, picture, &error)) return Fail(records, error.text, error.status);

    std::vector<std::uint8_t> row(rows.RowBytes());
    std::uint32_t sum = 0;  // of every stored byte, to show the rows were read
    for (unsigned y = 0; y < picture.header.height; ++y) {
        if (!rows.Next(row.data(), &error)) return Fail(records, error.text, error.status);
        for (const std::uint8_t b : row) sum = sum * 31 + b;
    }
    std::printf("%s: %u x %u, %u plane(s) of %u bit(s), %u colour(s), %zu segment(s), row sum %08x\n",
                records, picture.header.width, picture.header.height, rows.Planes(), rows.BitsPerPlane(),
                picture.colorEntries, picture.segments.size(), sum);
    return 0;
}

// One import from the host's call to its status, and the texts it shows.
#include "entry/entry.h"

#include "pcx/pcx.h"
#include "records/records.h"

namespace {

constexpr std::uint16_t DisplayProgress = 6;
constexpr std::uint16_t DisplayFailure = 0;
constexpr std::uint32_t CreateMode = 1;

// Capacities exclude the terminator.
constexpr std::uint16_t ProgressCapacity = 127;
// With the terminator this makes 256 bytes, the most HostFormatString may write
// (HostFormatCapacity).
constexpr std::uint16_t MessageCapacity = 255;
constexpr std::uint32_t RasterPathCapacity = 255;

}  // namespace

int ModuleEntry(HostModule module, std::uint32_t reason, void* /*reserved*/) {
    constexpr std::uint32_t ProcessAttach = 1;
    if (reason == ProcessAttach) HostDisableThreadLibraryCalls(module);
    return 1;
}

void ShowProgress(std::uint16_t number) {
    // Starts empty so the hook gets a terminated string even if no text is loaded.
    char text[ProgressCapacity + 1] = "";
    (void)HostLoadString(0, number, text, ProgressCapacity);
    const DisplayHook hook = HostGetHook(HostHookDisplay);
    if (hook != nullptr) (void)hook(text, DisplayProgress);
}

// Clears bit 15 first, so that the text lookup uses the bare number and host failures return
// unmarked. For example, 0x1D05 comes back as 0x9D05, while 0x0303 stays 0x0303 and shows nothing.
Status ReportFailure(Status status, HostModule messageModule) {
    auto reported = static_cast<Status>(status & ~StatusReported);
    // Bit 14 stays out of the package test and in the status.
    const std::uint8_t package = PackageOf(reported);
    if (package != PackageFilter && package != PackageEncoder) return reported;

    char text[MessageCapacity + 1] = "";
    // Without a text for the number, the package and number are shown instead: 0x1D05 gives
    // "#29:5".
    if (HostLoadString(messageModule, reported, text, MessageCapacity) == 0) {
        (void)HostFormatString(text, "#%d:%d", reported >> 8, reported & 0xFF);
    }
    // The bit is set even when no display hook is installed.
    reported = static_cast<Status>(reported | StatusReported);
    const DisplayHook hook = HostGetHook(HostHookDisplay);
    if (hook != nullptr) (void)hook(text, DisplayFailure);
    return reported;
}

Status ImportPCX(const char* outputPath, std::uint32_t flags, HostModule messageModule,
                 std::uint32_t /*unread*/, const char* inputPath) {
    // The table is shared state that outlives a call, and the cleanup below frees its handle
    // without zeroing it. A stale handle left here would be freed again.
    ColorTable.handle = 0;
    ColorTable.count = 0;
    ColorTable.entries = nullptr;
    HostMem patternTable = 0;
    bool recordOpen = false;
    const bool newFile = (flags & ImportCreateNew) != 0;

    char rasterPath[RasterPathCapacity + 1] = "";
    HostFile raster = 0;
    Status status = HostCreateTempFile(0, "~pcx", 0, rasterPath, RasterPathCapacity, &raster);
    if (status != 0) return status;
    HostFile input = 0;
    status = HostOpenFileRead(inputPath, &input);
    if (status != 0) {
        (void)HostCloseFile(raster);
        (void)HostDeleteFile(rasterPath);
        // The shared cleanup is further down, so this early exit drops the temporary file itself.
        return status;
    }

    ShowProgress(TextImportingImage);
    PcxHeader header{};
    HostFile record = 0;
    status = DecodePcxToRaster(input, raster, &header);
    // The output is opened only after decoding succeeds, so an undecodable PCX never empties an
    // existing record file. The raster is rewound because the encoder reads from its current
    // position.
    if (status == 0) {
        (void)HostSeekFile(raster, 0);
        status = newFile ? HostCreateFile(outputPath, CreateMode, &record)
                         : HostOpenFileWrite(outputPath, &record);
        recordOpen = status == 0;
    }
    if (status == 0) status = WriteRecordStream(record, newFile, raster, &header, &patternTable);

    // Runs after success and failure alike; a zero handle means nothing was allocated.
    if (ColorTable.handle != 0) (void)HostFreeMem(ColorTable.handle);
    if (patternTable != 0) (void)HostFreeMem(patternTable);
    (void)HostCloseFile(input);
    (void)HostCloseFile(raster);
    (void)HostDeleteFile(rasterPath);
    // The close puts the last buffered records on disk: its failure is the
    // import's, since the host reads the file next.
    if (recordOpen) {
        const Status closed = HostCloseFile(record);
        // An earlier failure takes precedence over the one from closing.
        if (status == 0) status = closed;
    }

    return status == 0 ? 0 : ReportFailure(status, messageModule);
}

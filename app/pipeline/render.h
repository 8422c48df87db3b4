// A picture of a record file as a PNG file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "hostcore/records.h"
#include "messages/failure.h"
#include "png/effort.h"
#include "png/writer.h"

namespace pcxapp {

using pngwriter::ByteSink;
using pngwriter::FdSink;
using pngwriter::StdioSink;
using pngwriter::ThreadStarter;

// Rows written so far of all of them; called on the writing thread.
using ProgressFunction = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Deflate threads for a picture when nothing else is said: one fewer than
// the CPUs, at most eight (each holds about a megabyte).
unsigned DefaultPngWorkers();

// A progress line for a terminal on standard error, "NAME: writing PNG N%",
// from the first moment the writing has taken longer than a glimpse;
// cleared when the last row is written.
ProgressFunction PngProgressLine(const std::string& name,
                                 std::chrono::milliseconds glimpse = std::chrono::milliseconds(400));

struct RenderOptions {
    // How hard the PNG is made small (png/effort.h): 0, libpng in the
    // table's layout with zlib's run-length strategy, one pass over the rows
    // and no threads, at a larger PNG; up to pngwriter::MaxEffort.
    int effort = pngwriter::DefaultEffort;
    // Small palette pictures are written each way that may be smallest (the
    // palette in two orders, RGB) and the smallest kept; false writes the
    // layout the colours call for.
    bool tryLayouts = true;
    unsigned workers = DefaultPngWorkers();
    // The printed size in dots per inch, written as pHYs when both are set;
    // a record file carries none, so only convert sets them, from the PCX.
    std::uint16_t dpiX = 0;
    std::uint16_t dpiY = 0;
    ProgressFunction progress;
    ThreadStarter startThread;  // empty: std::thread
    // The record file open already (records then only names it in
    // messages): read through this descriptor, not opened by name.
    int recordsFd = -1;
};

// Writes picture number `picture` (from 1) of the record file as PNG:
// bilevel pictures as 1-bit greyscale; the others in the least depth that
// holds the colours they use, as grey levels where they are all grey, else
// through a palette of those colours, else as RGB. An index past the table
// is drawn black. A failure leaves no PNG file.
bool RenderPicture(const std::string& records, unsigned picture, const std::string& png,
                   Failure* failure, const RenderOptions& options = {});

// The same into a sink the caller opened; `output` names it in failures.
// After a failure the sink may hold part of a PNG.
bool RenderPictureTo(const std::string& records, unsigned picture, ByteSink* sink,
                     const std::string& output, const RenderOptions& options, Failure* failure);

}  // namespace pcxapp

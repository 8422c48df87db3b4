// Many files at a time: `convert -d OUTDIR` over files and folders on worker
// processes.
#pragma once

#include <string>
#include <vector>

#include "pipeline/import.h"
#include "png/effort.h"

namespace pcxapp {

struct BatchRequest {
    std::vector<std::string> inputs;  // files, and folders with recursive
    std::string filesFrom;            // a list of inputs, one a line; "-" is standard input
    bool nullSeparated = false;       // the list's names end with NUL bytes
    std::string report;               // the JSON lines' file; empty: none
    std::string outputFolder;
    unsigned jobs = 1;
    bool recursive = false;
    bool keepGoing = false;
    bool noClobber = false;
    bool quiet = false;    // not even the live line
    bool verbose = false;  // a line for each PNG written, and the summary, wherever standard error goes
    int effort = pngwriter::DefaultEffort;  // RenderOptions::effort
};

// The number of CPUs this process may run on.
unsigned AvailableCpus();

// Converts every input to OUTDIR/relative-path/name.png, each in a worker
// process of its own, jobs at a time; the filter is loaded once, before the
// workers start. Every PNG is whole or absent whatever happens to a worker.
// Returns the exit status: 0 when every file was converted (or skipped).
// With a report, its file is written at the end, whole, whatever became of
// the files; a batch stopped by a signal leaves none.
int ConvertBatch(const Filter& filter, const BatchRequest& request);

}  // namespace pcxapp

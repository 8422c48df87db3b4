// Many files at a time: `convert -d OUTDIR` over files and folders on worker
// processes, and `import --keep-going`.
#pragma once

#include <string>
#include <vector>

#include "png/effort.h"

#include "import.h"

namespace pcxapp {

struct BatchRequest {
    std::vector<std::string> inputs;  // files, and folders with recursive
    std::string filesFrom;            // a list of inputs, one a line; "-" is standard input
    std::string outputFolder;
    unsigned jobs = 1;
    bool recursive = false;
    bool keepGoing = false;
    bool noClobber = false;
    bool quiet = false;
    int effort = pngwriter::DefaultEffort;  // RenderOptions::effort
};

// The number of CPUs this process may run on.
unsigned AvailableCpus();

// Converts every input to OUTDIR/relative-path/name.png, each in a worker
// process of its own, jobs at a time; the filter is loaded once, before the
// workers start. Every PNG is whole or absent whatever happens to a worker.
// Returns the exit status: 0 when every file was converted (or skipped).
int ConvertBatch(const Filter& filter, const BatchRequest& request);

// Imports each input into the record file like ImportAll, but goes past a
// failed or refused one, reports each on its own line and ends with a
// summary. Returns the exit status.
int ImportKeepGoing(const Filter& filter, const ImportRequest& request);

}  // namespace pcxapp

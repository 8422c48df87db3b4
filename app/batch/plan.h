// The job list of a batch: every input with the output it goes to, found
// before any work, and the inputs that cannot be converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "messages/failure.h"

namespace pcxapp {

struct BatchJob {
    std::string input;
    std::string output;  // below the output folder
    std::uint64_t bytes = 0;  // the input's size when the batch was planned; 0: not known
};

struct BatchPlan {
    std::vector<BatchJob> jobs;
    std::vector<Failure> problems;  // inputs left out, each with why
    unsigned skipped = 0;           // inputs whose PNG exists (noClobber)
    std::vector<BatchJob> skippedJobs;  // those inputs
};

// The output of a file named on the command line or in a list: its path as
// given, below the output folder, with .png for .pcx. A path that would lead
// out of it (absolute, or through "..") keeps only its name.
std::string OutputPathOf(const std::string& input);

// Adds the inputs of a list, one a line (a CR before the line's end is
// dropped), or with nullSeparated each ended by a NUL byte, taken as they
// are; "-" is standard input. A line list that holds a NUL byte is refused.
bool ReadList(const std::string& list, bool nullSeparated, std::vector<std::string>* inputs, Failure* failure);

// The jobs of inputs into folder (no trailing slash): folders, with
// recursive, give the PCX files below them in name order. Two inputs may
// not share an output, nor an input be its own output; with noClobber an
// input whose PNG exists is skipped. Nothing is written.
BatchPlan PlanBatch(const std::vector<std::string>& inputs, const std::string& folder, bool recursive,
                    bool noClobber);

// The order the jobs are handed out in, as indices into jobs: with more than
// one worker the largest inputs first (of equal sizes, in the order given),
// so that a batch does not end on one large file converting alone while the
// other workers wait; with one, the order given.
std::vector<std::size_t> HandingOrder(const std::vector<BatchJob>& jobs, unsigned workers);

}  // namespace pcxapp

// convert -d --report FILE: a JSON line for each input of the batch, for
// scripts (jq) to read: what became of it, why, how large and how long.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "batch/plan.h"
#include "batch/report.h"
#include "messages/failure.h"

namespace pcxapp {

class JsonReport {
public:
    explicit JsonReport(const std::vector<BatchJob>& jobs) : jobs_(jobs), handed_(jobs.size()), lines_(jobs.size()) {}

    // An input the plan left out, and one skipped because its PNG exists.
    void Problem(const Failure& failure);
    void Skipped(const BatchJob& job);
    // A job handed to a worker (its time starts), and what became of it.
    void Handed(std::size_t job);
    void Done(std::size_t job, Verdict verdict, const Failure& failure);

    // Every line, in the order of the inputs: the plan's problems, the
    // skipped ones, then the jobs, those never started as skipped.
    std::string Text() const;

private:
    const std::vector<BatchJob>& jobs_;
    std::vector<std::chrono::steady_clock::time_point> handed_;
    std::vector<std::string> lines_;  // empty: not started
    std::string before_;              // problems and skipped inputs
};

}  // namespace pcxapp

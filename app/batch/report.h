// What a batch tells the user: a line for each file that failed, the live
// line on a terminal, and the summary at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/plan.h"
#include "messages/failure.h"

namespace pcxapp {

// What became of one file of a batch.
enum class Verdict : std::uint8_t { Converted, Refused, Failed };

class BatchReport {
public:
    // live: the live line is drawn (standard error is a terminal).
    BatchReport(const std::vector<BatchJob>& jobs, bool live, bool keepGoing, unsigned skipped,
                unsigned failedBefore)
        : jobs_(jobs), live_(live), keepGoing_(keepGoing), skipped_(skipped), failed_(failedBefore) {}

    // The live line names the file handed out last.
    void Handed(std::size_t job);
    // chatty: the summary is shown even when all went well (on a terminal,
    // or with -v); written: a line for each PNG written (-v).
    void SetChatty(bool chatty, bool written) {
        chatty_ = chatty;
        written_ = written;
    }
    // Counts one file; a failed or refused one is shown on a line of its
    // own and, without keepGoing, stops the batch.
    void Count(Verdict verdict, const Failure& failure, const std::string& output);
    // The live line again, at most ten times a second.
    void Redraw() { Draw(true); }
    void ClearLine();
    // The last line: the counts, and what was not started.
    void Summary(std::size_t notStarted) const;

    bool Stopped() const { return stopped_; }
    bool AllGood() const { return refused_ + failed_ == 0; }

private:
    // The live line: files done of the total and the last one handed out.
    void Draw(bool throttled);

    const std::vector<BatchJob>& jobs_;
    bool live_;
    bool keepGoing_;
    unsigned skipped_;
    std::size_t current_ = 0;
    std::size_t done_ = 0;
    unsigned converted_ = 0;
    unsigned refused_ = 0;
    unsigned failed_;
    bool stopped_ = false;
    bool shown_ = false;
    bool chatty_ = true;
    bool written_ = false;
    std::chrono::steady_clock::time_point drawn_{};
};

}  // namespace pcxapp

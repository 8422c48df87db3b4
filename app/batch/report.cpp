/*
 * Keeps the counts of a running batch and shares the terminal between a live line redrawn in place
 * and lasting lines for failures and written PNGs. Count clears the live line before it prints a
 * lasting one, then draws it again at once. shown_ records whether there is a live line to clear.
 */
#include "batch/report.h"

#include <cstdio>

#include "messages/terminal.h"

namespace pcxapp {

void BatchReport::Handed(std::size_t job) {
    current_ = job;
    Draw(true);
}

void BatchReport::Count(Verdict verdict, const Failure& failure, const std::string& output) {
    ++done_;
    if (verdict == Verdict::Converted) {
        ++converted_;
        if (written_) {
            ClearLine();
            PrintWritten(output);
            Draw(false);
            return;
        }
        Draw(true);
        return;
    }
    ++(verdict == Verdict::Refused ? refused_ : failed_);
    // This only sets the flag: a later Count still adds to the totals.
    if (!keepGoing_) stopped_ = true;
    ClearLine();
    PrintFailure(failure);
    Draw(false);
}

void BatchReport::Draw(bool throttled) {
    if (!live_ || jobs_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    // A throttled draw that comes too early is dropped, not put off. Draws after ClearLine pass
    // false, or the live line could stay missing.
    if (throttled && now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    terminal::Draw("pcximport: " + std::to_string(done_) + "/" + std::to_string(jobs_.size()) + " " +
                   QuotedName(jobs_[current_].input));
    shown_ = true;
}

void BatchReport::ClearLine() {
    if (!shown_) return;
    terminal::Clear();
    shown_ = false;
}

void BatchReport::Summary(std::size_t notStarted) const {
    std::string line = std::to_string(converted_) + " converted, " + std::to_string(refused_) + " refused, " +
                       std::to_string(failed_) + " failed";
    if (skipped_ != 0) line += ", " + std::to_string(skipped_) + " skipped (the PNG exists)";
    if (stopped_ && notStarted != 0) {
        line += "; stopped at the first failure, " + std::to_string(notStarted) +
                " not started (--keep-going goes on)";
    }
    // A batch that went well says so only where it says anything.
    if (!chatty_ && AllGood()) return;
    std::fprintf(stderr, "pcximport: %s\n", line.c_str());
}

}  // namespace pcxapp

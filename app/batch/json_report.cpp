/*
 * Builds a batch's report in memory as JSON lines, one object for each input. Problems and skipped
 * files are appended to before_ in the order they are reported, while a finished job fills the
 * slot of its own index in lines_. Text then joins the two, so jobs appear in job order however
 * their results arrive.
 */
#include "batch/json_report.h"

#include <sys/stat.h>

#include <cstdio>

#include "messages/json.h"

namespace pcxapp {
namespace {

// The text of a failure, with the file it names when that is not the input.
std::string ReasonOf(const std::string& input, const Failure& failure) {
    const std::string text = ShownText(failure.text);
    return failure.file == input || failure.file.empty() ? text : failure.file + ": " + text;
}

// Gives a ready JSON token, digits or null, which callers add with Raw so that it is not quoted. A
// path that is missing or not a regular file gives null.
std::string SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? std::to_string(st.st_size) : "null";
}

}  // namespace

// The failure's file serves as the input here, so ReasonOf adds no file name before the text.
void JsonReport::Problem(const Failure& failure) {
    before_ += json::Object()
                   .Add("input", failure.file)
                   .Null("output")
                   .Add("outcome", "failed")
                   .Raw("status", json::StatusText(failure.status))
                   .Add("reason", ReasonOf(failure.file, failure))
                   .Null("bytes")
                   .Null("time")
                   .Line();
}

void JsonReport::Skipped(const BatchJob& job) {
    before_ += json::Object()
                   .Add("input", job.input)
                   .Add("output", job.output)
                   .Add("outcome", "skipped")
                   .Null("status")
                   .Add("reason", "the PNG exists (--no-clobber)")
                   .Raw("bytes", SizeOf(job.output))
                   .Null("time")
                   .Line();
}

void JsonReport::Handed(std::size_t job) {
    if (job < handed_.size()) handed_[job] = std::chrono::steady_clock::now();
}

void JsonReport::Done(std::size_t job, Verdict verdict, const Failure& failure) {
    if (job >= jobs_.size()) return;
    const BatchJob& j = jobs_[job];
    const bool converted = verdict == Verdict::Converted;
    const char* outcome = converted ? "converted" : verdict == Verdict::Refused ? "refused" : "failed";
    std::string time = "null";
    // A time point still at its default means Handed was not called for this job, and its time
    // stays null.
    if (handed_[job] != std::chrono::steady_clock::time_point{}) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - handed_[job];
        char text[32];
        // Seconds with six decimals: 1.5 s becomes 1.500000. The steady clock keeps changes of the
        // system time out of it.
        std::snprintf(text, sizeof text, "%.6f", took.count());
        time = text;
    }
    json::Object line;
    line.Add("input", j.input).Add("output", j.output).Add("outcome", outcome);
    if (converted) {
        // The size is read from disk now, so the output must be in place before Done is called.
        line.Null("status").Null("reason").Raw("bytes", SizeOf(j.output));
    } else {
        // Bytes is null without a look at the disk, so a PNG already at that path is not taken for
        // this job's result.
        line.Raw("status", json::StatusText(failure.status)).Add("reason", ReasonOf(j.input, failure)).Null("bytes");
    }
    lines_[job] = line.Raw("time", time).Line();
}

std::string JsonReport::Text() const {
    std::string text = before_;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        // An empty slot counts as a job not started, so Text must come after the last Done; a job
        // still running would be listed as skipped.
        if (!lines_[i].empty()) {
            text += lines_[i];
            continue;
        }
        text += json::Object()
                    .Add("input", jobs_[i].input)
                    .Add("output", jobs_[i].output)
                    .Add("outcome", "skipped")
                    .Null("status")
                    .Add("reason", "not started: the batch stopped at the first failure (--keep-going goes on)")
                    .Null("bytes")
                    .Null("time")
                    .Line();
    }
    return text;
}

}  // namespace pcxapp

/*
 * Packs a ChildReport into bytes and back: a fixed head, then the file name, then the text. The
 * head is copied as it lies in memory, so both ends must share its layout and byte order.
 */
#include "messages/report.h"

#include <cstring>

namespace pcxapp {
namespace {

struct Head {
    Status status;
    std::uint8_t outcome;
    std::uint8_t recordFailed;
    std::int32_t stage;
    std::uint32_t fileLength;
    std::uint32_t textLength;
};

}  // namespace

std::string EncodeReport(const ChildReport& report) {
    Head head{};
    head.status = report.status;
    head.outcome = report.outcome;
    head.recordFailed = report.recordFailed ? 1 : 0;
    head.stage = report.stage;
    // The lengths are 32 bits wide, so each string must stay below 4 GiB.
    head.fileLength = static_cast<std::uint32_t>(report.file.size());
    head.textLength = static_cast<std::uint32_t>(report.text.size());
    std::string message(sizeof head, '\0');
    std::memcpy(message.data(), &head, sizeof head);
    return message + report.file + report.text;
}

// Returns false while the head or the strings are incomplete, leaving *report and *used untouched,
// so a caller can retry with more bytes. On success *used is where any following data begins.
bool DecodeReport(const std::string& bytes, ChildReport* report, std::size_t* used) {
    Head head{};
    if (bytes.size() < sizeof head) return false;
    std::memcpy(&head, bytes.data(), sizeof head);
    const std::size_t size = sizeof head + std::size_t{head.fileLength} + head.textLength;
    if (bytes.size() < size) return false;
    report->status = head.status;
    report->outcome = head.outcome;
    report->recordFailed = head.recordFailed != 0;
    report->stage = head.stage;
    report->file = bytes.substr(sizeof head, head.fileLength);
    report->text = bytes.substr(sizeof head + head.fileLength, head.textLength);
    *used = size;
    return true;
}

}  // namespace pcxapp

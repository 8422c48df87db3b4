// The test controls that gather the parts' state: Reset, the counts, the
// capturing display hook and message modules.
#include <deque>
#include <memory>
#include <string>

#include "hostcore/hostcore.h"
#include "hostcore/testing.h"
#include "state.h"

namespace hosttest {
namespace {

std::vector<Shown> shown;

std::int32_t CaptureHook(const char* text, std::uint16_t level) {
    // The text is copied, so the capture does not depend on the caller's buffer; null is kept as
    // an empty string.
    shown.push_back({text != nullptr ? text : "", level});
    return 1;
}

// A message module's texts live as long as the process: its handle stays usable.
struct OwnedModule {
    // A deque because appending leaves its existing strings where they are. In a vector, growth
    // would move them, and the c_str() pointers held in entries could dangle.
    std::deque<std::string> texts;
    std::vector<HostStringEntry> entries;
    HostStringTable table{};
};
// Each module sits behind a pointer, so the table address given to RegisterStringModule survives
// growth of this vector.
std::deque<std::unique_ptr<OwnedModule>> messageModules;

}  // namespace

void Reset() {
    hostcore::detail::ResetFiles();
    hostcore::detail::ResetBlocks();
    hostcore::detail::ResetCalls();
    hostcore::detail::ResetEncoderScript();
    hostcore::detail::ResetEncoderWorkers();
    hostcore::detail::ReleaseEncoderBuffers();
    hostcore::detail::ResetHook();
    hostcore::detail::ResetProgress();
    shown.clear();
}

std::uint32_t OpenFiles() { return hostcore::detail::OpenFileCount(); }
std::uint32_t LiveBlocks() { return hostcore::detail::LiveBlockCount(); }
std::uint32_t LiveBlocks(std::uint16_t tag) { return hostcore::detail::LiveBlockCount(tag); }
std::uint32_t LockedBlocks() { return hostcore::detail::LockedBlockCount(); }
std::uint32_t TempFilesOnDisk() { return hostcore::detail::TempFilesLeft(); }

void CaptureDisplay() {
    shown.clear();
    hostcore::SetDisplayHook(&CaptureHook);
}

// What was captured stays readable through Displayed until the next CaptureDisplay or Reset.
void RemoveDisplayHook() { hostcore::SetDisplayHook(nullptr); }

const std::vector<Shown>& Displayed() { return shown; }

HostModule MessageModule(const std::vector<HostStringEntry>& texts) {
    auto m = std::make_unique<OwnedModule>();
    for (const HostStringEntry& e : texts) {
        m->texts.emplace_back(e.text != nullptr ? e.text : "");
        m->entries.push_back({e.number, m->texts.back().c_str()});
    }
    // Filled in only after the loop, since push_back may reallocate entries and change its data()
    // address. Moving the unique_ptr afterwards leaves the module itself, and so these pointers,
    // in place.
    m->table.count = static_cast<std::uint32_t>(m->entries.size());
    m->table.entries = m->entries.empty() ? nullptr : m->entries.data();
    messageModules.push_back(std::move(m));
    return hostcore::RegisterStringModule(&messageModules.back()->table);
}

}  // namespace hosttest

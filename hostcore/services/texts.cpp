// The host's own texts (module 0): one for every host status, so that the
// application can explain a host failure, and the two progress texts. Also
// the texts of other modules, printf-style formatting and the display hook.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "state.h"

namespace hostcore {
namespace {

using hosttest::Op;

struct HostTextEntry {
    std::uint16_t number;
    const char* text;
};

constexpr HostTextEntry ProgressTexts[] = {
    {TextWritingPicture, "Writing picture"},
    {TextImportingImage, "Importing PCX image"},
};

DisplayHook installedHook = nullptr;

// Copies at most capacity characters and the terminator; returns the length.
std::uint16_t CopyText(const char* text, char* buffer, std::uint16_t capacity) {
    if (buffer == nullptr) return 0;
    if (text == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    const std::size_t length = std::min<std::size_t>(std::strlen(text), capacity);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return static_cast<std::uint16_t>(length);
}

const char* ModuleText(HostModule module, std::uint16_t number) {
    if (module == 0) return HostText(number);
    const HostStringTable* table = detail::ModuleTable(module);
    if (table == nullptr || table->entries == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < table->count; ++i)
        if (table->entries[i].number == number) return table->entries[i].text;
    return nullptr;
}

}  // namespace

const char* HostText(std::uint16_t number) {
    number &= 0x7FFF;
    for (const StatusText& e : StatusTexts)
        if (e.status == number) return e.text;
    for (const HostTextEntry& e : ProgressTexts)
        if (e.number == number) return e.text;
    return nullptr;
}

void SetDisplayHook(DisplayHook hook) { installedHook = hook; }

namespace detail {
void ResetHook() { installedHook = nullptr; }
}  // namespace detail

}  // namespace hostcore

using hostcore::detail::Enter;
using hostcore::detail::Logging;
using hostcore::detail::Ptr;
using hostcore::detail::Record;
using hosttest::Op;

extern "C" {

std::uint16_t HostLoadString(HostModule module, std::uint16_t number, char* buffer,
                             std::uint16_t capacity) {
    (void)Enter(Op::LoadString);
    const std::uint16_t length =
        hostcore::CopyText(hostcore::ModuleText(module, number), buffer, capacity);
    if (Logging()) Record(Op::LoadString, {module, number, Ptr(buffer), capacity}, nullptr, 0, length);
    return length;
}

std::int32_t HostFormatString(char* buffer, const char* format, ...) {
    (void)Enter(Op::FormatString);
    std::int32_t written = -1;
    if (buffer != nullptr && format != nullptr) {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buffer, HostFormatCapacity, format, args);
        va_end(args);
        if (n >= 0) written = std::min<std::int32_t>(n, HostFormatCapacity - 1);
    }
    if (Logging()) Record(Op::FormatString, {Ptr(buffer), Ptr(format)}, format, 0, written);
    return written;
}

DisplayHook HostGetHook(std::uint16_t number) {
    const Status s = Enter(Op::GetHook);
    DisplayHook hook = nullptr;
    if (s == 0 && number == HostHookDisplay) hook = hostcore::installedHook;
    if (Logging()) Record(Op::GetHook, {number}, nullptr, s, hook != nullptr ? 1 : 0);
    return hook;
}

}  // extern "C"

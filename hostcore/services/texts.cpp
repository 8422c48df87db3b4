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

// Finds message texts by module and number, formats text and hands out the display hook. Module 0
// is answered from the tables built in here, any other module from the table that ModuleTable
// gives for it. The extern "C" functions do their work in lambdas run by Accounted and carry the
// result out in a captured local. The installed hook is the only state that changes.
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
    // A number without a text arrives here as null and yields an empty string of length 0.
    if (text == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    const std::size_t length = std::min<std::size_t>(std::strlen(text), capacity);
    std::memcpy(buffer, text, length);
    // The terminator may land at buffer[capacity], so the buffer needs capacity + 1 bytes:
    // "Writing picture" with capacity 7 stores "Writing" in 8 bytes and returns 7.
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
    // The top bit is ignored, so 0x8005 finds the same text as 5.
    number &= 0x7FFF;
    for (const StatusText& e : StatusTexts)
        if (e.status == number) return e.text;
    // Searched second, so a status text wins if both tables hold the number.
    for (const HostTextEntry& e : ProgressTexts)
        if (e.number == number) return e.text;
    return nullptr;
}

void SetDisplayHook(DisplayHook hook) { installedHook = hook; }

namespace detail {
void ResetHook() { installedHook = nullptr; }
}  // namespace detail

}  // namespace hostcore

using hostcore::detail::Accounted;
using hostcore::detail::WithValue;
using hosttest::Op;

extern "C" {

std::uint16_t HostLoadString(HostModule module, std::uint16_t number, char* buffer,
                             std::uint16_t capacity) {
    std::uint16_t length = 0;
    (void)Accounted(Op::LoadString, nullptr, [&] {
        length = hostcore::CopyText(hostcore::ModuleText(module, number), buffer, capacity);
        return WithValue{0, length};
    }, module, number, buffer, capacity);
    return length;
}

// The buffer must hold HostFormatCapacity bytes, as the caller passes no size. Returns -1 for a
// null argument or a formatting error.
std::int32_t HostFormatString(char* buffer, const char* format, ...) {
    std::int32_t written = -1;
    va_list args;
    va_start(args, format);
    (void)Accounted(Op::FormatString, format, [&] {
        if (buffer != nullptr && format != nullptr) {
            const int n = std::vsnprintf(buffer, HostFormatCapacity, format, args);
            // vsnprintf returns the length the full text would have had; the cap turns that into
            // the length actually stored.
            if (n >= 0) written = std::min<std::int32_t>(n, HostFormatCapacity - 1);
        }
        return WithValue{0, written};
    }, buffer, format);
    va_end(args);
    return written;
}

DisplayHook HostGetHook(std::uint16_t number) {
    DisplayHook hook = nullptr;
    (void)Accounted(Op::GetHook, nullptr, [&] {
        // Any other number gives null, just as when no hook is installed.
        if (number == HostHookDisplay) hook = hostcore::installedHook;
        return WithValue{0, hook != nullptr ? 1 : 0};
    }, number);
    return hook;
}

}  // extern "C"

/*
 * Builds failures from errno values and host statuses, and prints them as single lines on the
 * terminal. A Failure carries the file name as it was given; quoting happens only when a line is
 * printed, so a name must not be quoted beforehand or it would be quoted twice. Likewise the full
 * stop of a host's text stays in the Failure and is dropped at printing. Where a size error may
 * come from the process's own limit, the limit is looked up at that moment and put into the text.
 */
#include "messages/failure.h"

#include "messages/terminal.h"
#include "messages/utf8.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pcxapp {
namespace {

// ---- Names in messages ------------------------------------------------------

bool PlainByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("%+,-./@_", c) != nullptr;
}

// The length of a valid UTF-8 sequence of a printable character at s, or 0.
// C1 controls (U+0080 to U+009F) are not printable: terminals act on them.
std::size_t PrintableSequence(const unsigned char* s, std::size_t left) {
    std::uint32_t cp = 0;
    const std::size_t n = Utf8Sequence(s, left, &cp);
    // Single-byte characters give 0 as well: callers test ASCII themselves before they come here.
    return n >= 2 && cp >= 0xA0 ? n : 0;
}

void AppendEscape(std::string* out, unsigned char c) {
    switch (c) {
    case '\a': *out += "\\a"; return;
    case '\b': *out += "\\b"; return;
    case '\t': *out += "\\t"; return;
    case '\n': *out += "\\n"; return;
    case '\v': *out += "\\v"; return;
    case '\f': *out += "\\f"; return;
    case '\r': *out += "\\r"; return;
    default: break;
    }
    // Always three octal digits, two bits and then three and three: 0x1B becomes \033 and 0xFF
    // becomes \377.
    const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                          static_cast<char>('0' + (c & 7)), '\0'};
    *out += octal;
}

// ---- Errors -------------------------------------------------------------------

std::uint64_t FileSizeLimit() {
    // The soft limit is the one the kernel enforces. 0 tells callers that there is no limit to
    // blame, or that it could not be read.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

// A first pass returns a plain name unchanged; otherwise a second pass switches between '...' for
// printable runs and $'...' for the rest, with at most one of them open at a time. A name of a,
// newline, b becomes 'a'$'\n''b'. An empty name is not plain and comes out as '' so that it stays
// visible.
std::string QuotedName(const std::string& name) {
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t size = name.size();
    bool plain = size > 0;
    for (std::size_t i = 0; i < size && plain;) {
        if (PlainByte(s[i])) {
            ++i;
        } else if (const std::size_t n = PrintableSequence(s + i, size - i); n > 0) {
            i += n;
        } else {
            plain = false;
        }
    }
    if (plain) return name;

    std::string out;
    bool quoted = false;   // inside '...'
    bool escaped = false;  // inside $'...'
    for (std::size_t i = 0; i < size;) {
        std::size_t n = s[i] >= 0x20 && s[i] < 0x7F ? 1 : PrintableSequence(s + i, size - i);
        if (n > 0) {
            if (escaped) out += '\'';
            escaped = false;
            if (!quoted) out += '\'';
            quoted = true;
            if (s[i] == '\'') {
                // Nothing can be escaped inside single quotes, so this closes them, adds an
                // escaped quote and opens them again; quoted therefore stays true. The name it's
                // becomes 'it'\''s'.
                out += "'\\''";
            } else {
                out.append(name, i, n);
            }
            i += n;
            continue;
        }
        if (quoted) out += '\'';
        quoted = false;
        if (!escaped) out += "$'";
        escaped = true;
        AppendEscape(&out, s[i]);
        ++i;
    }
    if (quoted || escaped) out += '\'';
    if (out.empty()) out = "''";
    return out;
}

std::string ShownName(const std::string& name) {
    // The streams are named in words, not quoted as file names are.
    if (name == StandardInputName || name == StandardOutputName) return name;
    return QuotedName(name);
}

std::string JoinTexts(const std::string& first, const std::string& second) {
    if (second.empty()) return first;
    // Strips the whole run of closing stops, colons and spaces: "Failed. " and "no space" give
    // "Failed: no space". If nothing is left, the second text stands alone.
    std::string text = first;
    while (!text.empty() && (text.back() == '.' || text.back() == ':' || text.back() == ' ')) text.pop_back();
    return text.empty() ? second : text + ": " + second;
}

Failure OpenFailure(const std::string& file, int error) {
    if (error == ENOENT) return {file, hostcore::HostText(hostcore::StatusFileNotFound), hostcore::StatusFileNotFound};
    if (error == EISDIR) {
        return {file, hostcore::HostText(hostcore::StatusFileIsDirectory), hostcore::StatusFileIsDirectory};
    }
    return ErrnoFailure(file, "cannot open it", error, hostcore::StatusFileAccess);
}

Failure NotRegularFailure(const std::string& file, const char* kind) {
    return {file, std::string("is ") + kind + ", not a regular file", hostcore::StatusFileAccess};
}

std::string ErrnoText(int error) {
    if (error == EFBIG) {
        if (const std::uint64_t limit = FileSizeLimit(); limit != 0) {
            return "the file would grow past this process's file-size limit of " + std::to_string(limit) +
                   " bytes (ulimit -f)";
        }
    }
    return std::strerror(error);
}

std::string HostStatusText(Status status) {
    // The reported flag is removed first, since it would defeat both the comparison and the lookup
    // of the host's text.
    const auto plain = static_cast<Status>(status & ~StatusReported);
    if (plain == hostcore::StatusFileTooLarge) {
        // Past the process's limit, long before the 4 GiB of the format.
        if (const std::uint64_t limit = FileSizeLimit(); limit != 0 && limit < 0xFFFFFFFFull) {
            return "The file would grow past this process's file-size limit of " + std::to_string(limit) +
                   " bytes (ulimit -f).";
        }
    }
    if (const char* text = hostcore::HostText(plain); text != nullptr) return text;
    char fallback[64];
    std::snprintf(fallback, sizeof fallback, "failure #%d:%d", (plain & 0x7FFF) >> 8, plain & 0xFF);
    return fallback;
}

Failure ErrnoFailure(const std::string& file, const std::string& what, int error, Status otherwise) {
    return {file, what + ": " + ErrnoText(error), hostcore::StatusOfErrno(error, otherwise)};
}

std::string ShownText(const std::string& text) {
    // Removes one full stop at most, so a text ending in "..." keeps two.
    return !text.empty() && text.back() == '.' ? text.substr(0, text.size() - 1) : text;
}

void PrintWritten(const std::string& file, long long bytes) {
    std::string line = "pcximport: wrote " + ShownName(file);
    // A size of 0 is shown as "(0 bytes)"; only a negative one is left out.
    if (bytes >= 0) line += " (" + std::to_string(bytes) + (bytes == 1 ? " byte)" : " bytes)");
    terminal::PrintLine(line);
}

void PrintFailure(const Failure& failure) {
    // Output still buffered for standard output goes first, so that the error line follows it
    // where both streams end in the same place.
    std::fflush(stdout);
    const std::string file = ShownName(failure.file);
    std::string line = "pcximport: " + file + ": " + ShownText(failure.text);
    if (failure.status != 0) {
        char status[24];
        std::snprintf(status, sizeof status, " (status 0x%04X)", failure.status);
        line += status;
    }
    terminal::PrintLine(line);
}

}  // namespace pcxapp

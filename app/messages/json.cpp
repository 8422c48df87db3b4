#include "messages/json.h"

#include <cstdio>

namespace pcxapp::json {
namespace {

// The length of a valid UTF-8 sequence at s, or 0.
std::size_t Utf8Sequence(const unsigned char* s, std::size_t left) {
    const unsigned char c = s[0];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (s[i] & 0x3F);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return n;
}

}  // namespace

std::string String(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = s[i];
        char escape[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            ++i;
        } else if (const std::size_t n = Utf8Sequence(s + i, text.size() - i); n > 0) {
            out.append(text, i, n);
            i += n;
        } else {
            std::snprintf(escape, sizeof escape, "\\udc%02x", c);
            out += escape;
            ++i;
        }
    }
    return out + "\"";
}

std::string StatusText(std::uint16_t status) {
    if (status == 0) return "null";
    char text[16];
    std::snprintf(text, sizeof text, "\"0x%04X\"", status);
    return text;
}

Object& Object::Add(const char* key, std::initializer_list<std::uint64_t> numbers) {
    std::string list = "[";
    for (const std::uint64_t n : numbers) list += (list.size() > 1 ? "," : "") + std::to_string(n);
    return Raw(key, list + "]");
}

Object& Object::Raw(const char* key, const std::string& value) {
    if (!body_.empty()) body_ += ",";
    body_ += String(key) + ":" + value;
    return *this;
}

}  // namespace pcxapp::json

/*
 * Builds JSON text by plain appending, with no tree in between. Strings are escaped as they enter,
 * while Raw takes its value unchecked, so its caller must pass complete JSON.
 */
#include "messages/json.h"

#include <cstdio>

#include "messages/utf8.h"

namespace pcxapp::json {
namespace {

// The length of a valid UTF-8 sequence at s, or 0.
std::size_t Utf8Sequence(const unsigned char* s, std::size_t left) {
    std::uint32_t cp = 0;
    // Qualified because this function hides the outer one of the same name.
    return pcxapp::Utf8Sequence(s, left, &cp);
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
    // The quotes belong to the value, which can then go through Raw as it is.
    std::snprintf(text, sizeof text, "\"0x%04X\"", status);
    return text;
}

Object& Object::Add(const char* key, std::initializer_list<std::uint64_t> numbers) {
    std::string list = "[";
    // A comma is due once the list holds more than its bracket; no numbers give [].
    for (const std::uint64_t n : numbers) list += (list.size() > 1 ? "," : "") + std::to_string(n);
    return Raw(key, list + "]");
}

Object& Object::Raw(const char* key, const std::string& value) {
    // body_ has no braces, so being empty marks the first key. A repeated key is written twice.
    if (!body_.empty()) body_ += ",";
    body_ += String(key) + ":" + value;
    return *this;
}

}  // namespace pcxapp::json

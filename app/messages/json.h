// JSON for the reports a script reads (info --json, convert --report): one
// object a line, its keys in the order they were added.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "hostcore/status.h"

namespace pcxapp::json {

// A string as JSON: UTF-8 as it is, controls escaped, and each byte that is
// not part of valid UTF-8 as a lone surrogate \udcXX (as Python's
// surrogateescape reads it), so that every file name comes through and can
// be turned back into its bytes.
std::string String(const std::string& text);
// A host status as the JSON string "0xHHHH", or null where there is none.
std::string StatusText(std::uint16_t status);

class Object {
public:
    Object& Add(const char* key, const std::string& text) { return Raw(key, String(text)); }
    Object& Add(const char* key, const char* text) { return Raw(key, String(text)); }
    Object& Add(const char* key, std::uint64_t number) { return Raw(key, std::to_string(number)); }
    Object& Add(const char* key, std::initializer_list<std::uint64_t> numbers);
    Object& Null(const char* key) { return Raw(key, "null"); }
    // A value already in JSON.
    Object& Raw(const char* key, const std::string& value);
    // The object on one line, with its newline.
    std::string Line() const { return "{" + body_ + "}\n"; }

private:
    std::string body_;
};

}  // namespace pcxapp::json

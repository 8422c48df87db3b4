/*
 * Puts each write to standard error under one mutex, so that text from several threads does not
 * mix, and keeps a flag telling whether a progress line stands there, which a full line must erase
 * before it prints.
 */
#include "messages/terminal.h"

#include <cstdio>
#include <mutex>

namespace pcxapp::terminal {
namespace {

constexpr const char* ClearToEnd = "\r\033[K";

std::mutex screen;
bool shown = false;  // guarded by screen

void ClearLocked() {
    if (shown) std::fputs(ClearToEnd, stderr);
    shown = false;
}

}  // namespace

void Draw(const std::string& text) {
    std::lock_guard<std::mutex> lock(screen);
    std::fprintf(stderr, "%s%s", ClearToEnd, text.c_str());
    std::fflush(stderr);
    shown = true;
}

void Clear() {
    std::lock_guard<std::mutex> lock(screen);
    ClearLocked();
}

void PrintLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(screen);
    ClearLocked();
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace pcxapp::terminal

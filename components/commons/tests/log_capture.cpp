#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "quorframework.h"

namespace {

std::mutex linesMutex;
std::vector<std::string> lines;  // guarded by linesMutex

}  // namespace

extern "C" void quor_log(int level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard lock(linesMutex);
    lines.push_back(std::to_string(level) + " " + text);
}

namespace quorcomp::testing {

std::vector<std::string> takeLogLines() {
    std::lock_guard lock(linesMutex);
    std::vector<std::string> taken;
    taken.swap(lines);
    return taken;
}

}  // namespace quorcomp::testing

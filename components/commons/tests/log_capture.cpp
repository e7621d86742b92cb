#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "quorframework.h"

namespace {

std::mutex linesMutex;
std::vector<std::string> lines;  // guarded by linesMutex

void keep(int level, const char* format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    std::lock_guard lock(linesMutex);
    lines.push_back(std::to_string(level) + " " + text);
}

}  // namespace

extern "C" void quor_log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    keep(level, format, args);
    va_end(args);
}

// Every call kept, as a first line would be (the framework's counting of repeats has its own
// tests), marked so that a test can tell a line that goes through the counter from one that does
// not.
extern "C" void quor_log_repeated(const char*, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard lock(linesMutex);
    lines.push_back(std::to_string(level) + " " + text + " [repeated]");
}

// The closing line of a repeated failure, marked so that a test can tell it.
extern "C" void quor_log_repeated_end(const char*, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard lock(linesMutex);
    lines.push_back(std::to_string(level) + " " + text + " [closing]");
}

namespace quorcomp::testing {

std::vector<std::string> takeLogLines() {
    std::lock_guard lock(linesMutex);
    std::vector<std::string> taken;
    taken.swap(lines);
    return taken;
}

}  // namespace quorcomp::testing

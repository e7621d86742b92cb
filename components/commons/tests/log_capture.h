// The synchronisation tests run the library's sources without the framework: their quor_log
// and quor_log_repeated (log_capture.cpp) keep every line, and the tests read them back.
#pragma once

#include <string>
#include <vector>

namespace quorcomp::testing {

std::vector<std::string> takeLogLines();  // the lines since the last call, oldest first

}  // namespace quorcomp::testing

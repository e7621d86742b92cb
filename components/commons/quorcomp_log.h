// The library's one form of a failed system call in the log: the caller's message, then
// " [errno:%d msg:%s]" with the error number and its text.
#pragma once

namespace quorcomp {

// message is a ready text (not a format); error an errno value or a pthread result.
void logSysError(const char* message, int error);

}  // namespace quorcomp

#include "quorcomp_log.h"

#include <string.h>

#include "quorframework.h"

namespace quorcomp {

void logSysError(const char* message, int error) {
    char text[128];
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* described = strerror_r(error, text, sizeof text);
    quor_log(QUOR_LOG_LEVEL_ERROR, "%s [errno:%d msg:%s]", message, error, described);
}

}  // namespace quorcomp

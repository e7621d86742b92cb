// The PLC library tests a line's level against the process log before it calls quor_log (the
// DEBUG lines of every exchange cost no call while the log drops them). The tests' quor_log
// keeps every line it gets, so the process log is made to keep every level; it writes nowhere.
#include "logging.h"

namespace {

const bool EVERY_LEVEL = [] {
    quor::core::LogWriter::init({}, 1, quor::core::Level::TRACE, 10, 5, true);
    return true;
}();

}  // namespace

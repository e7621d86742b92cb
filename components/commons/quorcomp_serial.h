// The terminal settings a serial line is opened with, apart from the opening itself, so that
// they can be checked whole: a pseudo-terminal keeps only some of them.
#pragma once

#include <termios.h>

namespace quorcomp {

// From a cleared record: speed from the baud table, receiver on, modem lines ignored, the
// frame asked for, raw input and output, VMIN 0 and VTIME 0. False when a speed cannot be set.
bool serialSettings(int baud, char dataBits, char stopBits, char parity, struct termios* settings);

}  // namespace quorcomp

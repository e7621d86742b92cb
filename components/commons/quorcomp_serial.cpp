// Serial lines: raw, non-blocking lines with a chosen speed and frame, RS-485 switching, and a
// select set for waiting on a line.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "quorcomp_common.h"
#include "quorcomp_log.h"
#include "quorcomp_serial.h"

namespace {

struct Baud {
    // The rate is the plain number callers pass; speed is the termios constant for it, whose value
    // need not equal the rate, so the two are not interchangeable.
    int rate;
    speed_t speed;
};

// Rates without an entry (2000000 among them) run at 9600.
constexpr Baud BAUDS[] = {
    {110, B110},         {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},
    {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

speed_t speedOf(int rate) {
    for (const Baud& b : BAUDS)
        if (b.rate == rate) return b.speed;
    return B9600;
}

// Takes the number of bits, not a digit character: 7 gives CS7, while '7' (55) matches no case and
// gives CS8.
tcflag_t sizeOf(char dataBits) {
    switch (dataBits) {
        case 5: return CS5;
        case 6: return CS6;
        case 7: return CS7;
        default: return CS8;
    }
}

// The caller passes errno as an argument, so it is read before snprintf can change it.
void logRs485(const char* what, int mode, int error) {
    char message[64];
    snprintf(message, sizeof message, "Can't %s rs485 configuration (mode=%d)", what, mode);
    quorcomp::logSysError(message, error);
}

}  // namespace

namespace quorcomp {

// Builds the record without touching a line. For example 7 data bits, 2 stop bits and 'O' give
// CS7, CSTOPB, PARENB and PARODD plus INPCK; 8, 1 and 'N' give just CS8 beside CREAD and CLOCAL.
bool serialSettings(int baud, char dataBits, char stopBits, char parity, struct termios* settings) {
    *settings = {};
    const speed_t speed = speedOf(baud);
    settings->c_cflag = CREAD | CLOCAL | sizeOf(dataBits);
    // Any value but 1, 0 included, selects two stop bits.
    if (stopBits != 1) settings->c_cflag |= CSTOPB;
    // Only 'N' turns parity off and only 'E' makes it even; every other character, lower case too,
    // gives odd parity.
    if (parity != 'N') {
        settings->c_cflag |= PARENB;
        if (parity != 'E') settings->c_cflag |= PARODD;
        settings->c_iflag |= INPCK;
    }
    // Software flow control, output processing, canonical mode, echo and signals stay off.
    settings->c_cc[VMIN] = 0;
    // With VMIN also 0, a read returns at once instead of waiting for bytes.
    settings->c_cc[VTIME] = 0;
    return cfsetispeed(settings, speed) == 0 && cfsetospeed(settings, speed) == 0;
}

}  // namespace quorcomp

extern "C" {

// Returns a descriptor the caller must close, or -1 with the descriptor already closed.
int quorcomp_serial_open(const char* device, int baud, char data_bits, char stop_bits, char parity,
                         struct termios* saved) {
    // O_EXCL means nothing for a terminal: TIOCEXCL keeps other processes from opening the line
    // while it is ours.
    int fd = device != nullptr ? open(device, O_RDWR | O_EXCL | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0 || ioctl(fd, TIOCEXCL) != 0) {
        // Kept before close and snprintf, either of which may overwrite errno.
        const int error = device != nullptr ? errno : EINVAL;
        if (fd >= 0) close(fd);
        char message[320];
        snprintf(message, sizeof message, "Can't open the serial device '%s'", device != nullptr ? device : "(null)");
        quorcomp::logSysError(message, error);
        return -1;
    }

    struct termios current {};
    if (tcgetattr(fd, &current) != 0) {
        close(fd);
        return -1;
    }
    // Copied before the new settings go in, so that quorcomp_serial_close can put the old ones
    // back.
    if (saved != nullptr) *saved = current;

    struct termios settings {};
    if (!quorcomp::serialSettings(baud, data_bits, stop_bits, parity, &settings) ||
        tcsetattr(fd, TCSANOW, &settings) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One write on a non-blocking line: it may take fewer bytes than length, and a full output queue
// gives -1 with EAGAIN, not the -2 of the socket functions.
ssize_t quorcomp_serial_send(int fd, const void* data, size_t length) { return write(fd, data, length); }

ssize_t quorcomp_serial_recv(int fd, void* buf, size_t size) { return read(fd, buf, size); }

// The old settings must go back while the descriptor is still open; a null saved leaves the line
// as it is.
void quorcomp_serial_close(int fd, const struct termios* saved) {
    if (fd == -1) return;
    if (saved != nullptr) tcsetattr(fd, TCSANOW, saved);
    ioctl(fd, TIOCNXCL);
    close(fd);
}

int quorcomp_serial_set_mode(int fd, int mode) {
    // An unknown mode counts as success and leaves the line untouched; 1 and 2 both enable RS-485.
    if (mode != 0 && mode != 1 && mode != 2) return 0;
    struct serial_rs485 rs485 {};
    // The current record is read first so that only the enable bit changes and the driver's other
    // RS-485 values are kept.
    if (ioctl(fd, TIOCGRS485, &rs485) != 0) {
        logRs485("get", mode, errno);
        return -1;
    }
    if (mode == 0)
        rs485.flags &= ~static_cast<__u32>(SER_RS485_ENABLED);
    else
        rs485.flags |= SER_RS485_ENABLED;
    if (ioctl(fd, TIOCSRS485, &rs485) != 0) {
        logRs485("set", mode, errno);
        return -1;
    }
    return 0;
}

// The set holds a copy of line->fd, so a line reopened on another descriptor needs a new set. On
// failure line->select is not changed.
int quorcomp_serial_set_wait(serial_t* line) {
    select_t* set = quorcomp_sys_select_create();
    if (line == nullptr || set == nullptr || quorcomp_sys_select_entry(set, line->fd) != 1) {
        // EINVAL covers a null line and a refused descriptor; errno is used only when the set
        // could not be allocated.
        const int error = line == nullptr || set != nullptr ? EINVAL : errno;
        quorcomp_sys_select_dispose(set);
        quorcomp::logSysError("Failed select FD_SET entry error.", error);
        return -1;
    }
    line->select = set;
    return 0;
}

void quorcomp_serial_clear_error(int) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "quorcomp_serial_clear_error isn't supported on Linux platform");
}

}  // extern "C"

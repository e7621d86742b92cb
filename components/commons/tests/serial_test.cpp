// Serial lines on a pseudo-terminal standing in for the device: the settings written, the baud
// fallback, exclusivity, data both ways, restoring on close, and the RS-485 calls failing on a
// line without RS-485.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "quorcomp_common.h"
#include "quorcomp_serial.h"

namespace {

using quorcomp::testing::takeLogLines;

// Each test opens the slave side of a fresh pseudo-terminal through the serial calls, while the
// fixture holds the master side and a second slave descriptor. Bytes written to the master arrive
// at the opened line and the reverse, and the second descriptor lets a test read the terminal
// settings once the line is closed. The settings captured in SetUp are the reference for what open
// must save and close must put back. Every successful open is paired with a close given the same
// saved settings.
class Serial : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        // ptsname returns a pointer to static storage, so the name is copied before another call
        // can overwrite it.
        device_ = ptsname(master_);
        // Keep the line alive between our opens, as a real device stays.
        keep_ = open(device_.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(keep_, 0);
        // Taken before any test touches the line, so later comparisons are against the untouched
        // settings.
        ASSERT_EQ(tcgetattr(keep_, &original_), 0);
    }
    // gtest runs TearDown even when an ASSERT in SetUp failed, so -1 marks a descriptor that was
    // never opened.
    void TearDown() override {
        if (keep_ >= 0) close(keep_);
        if (master_ >= 0) close(master_);
    }
    int master_ = -1;
    int keep_ = -1;
    std::string device_;
    struct termios original_ {};
};

TEST_F(Serial, SettingsAndBaudFallback) {
    // Data and stop bits are passed as small numbers, not digits; parity is a letter. The odd rows
    // pin the fallbacks: 9 data bits give CS8, 0 stop bits give two, and parity 'x' counts as odd.
    struct Case {
        int baud;
        char dataBits, stopBits, parity;
        speed_t speed;
        tcflag_t size;
        bool twoStops;
        bool parityOn, odd;
    } cases[] = {
        {115200, 8, 1, 'N', B115200, CS8, false, false, false},
        {2000000, 7, 2, 'E', B9600, CS7, true, true, false},  // not in the table: 9600
        {12345, 5, 1, 'O', B9600, CS5, false, true, true},
        {4000000, 6, 0, 'x', B4000000, CS6, true, true, true},
        {110, 9, 1, 'N', B110, CS8, false, false, false},
        {921600, 8, 1, 'E', B921600, CS8, false, true, false},
    };
    for (const Case& c : cases) {
        struct termios built {};
        ASSERT_TRUE(quorcomp::serialSettings(c.baud, c.dataBits, c.stopBits, c.parity, &built));
        EXPECT_EQ(cfgetospeed(&built), c.speed) << c.baud;
        EXPECT_EQ(cfgetispeed(&built), c.speed) << c.baud;
        EXPECT_EQ(built.c_cflag & CSIZE, c.size) << c.baud;
        EXPECT_EQ((built.c_cflag & CSTOPB) != 0, c.twoStops) << c.baud;
        EXPECT_EQ((built.c_cflag & PARENB) != 0, c.parityOn) << c.baud;
        EXPECT_EQ((built.c_iflag & INPCK) != 0, c.parityOn) << c.baud;
        EXPECT_EQ((built.c_cflag & PARODD) != 0, c.odd) << c.baud;
        // With the size, stop, parity and speed bits masked out, exactly CREAD and CLOCAL must
        // remain, so a stray flag such as hardware flow control fails here.
        EXPECT_EQ(built.c_cflag & ~(CSIZE | CSTOPB | PARENB | PARODD | CBAUD | CBAUDEX), CREAD | CLOCAL) << c.baud;
        EXPECT_EQ(built.c_iflag & ~INPCK, 0u);
        EXPECT_EQ(built.c_oflag, 0u);
        EXPECT_EQ(built.c_lflag, 0u);

        // Opened on the pseudo-terminal, which forces 8 bits without parity and keeps the rest.
        struct termios saved {};
        const int fd = quorcomp_serial_open(device_.c_str(), c.baud, c.dataBits, c.stopBits, c.parity, &saved);
        ASSERT_GE(fd, 0) << c.baud;
        // From the second pass on, this also shows that the previous close restored the line.
        EXPECT_EQ(saved.c_cflag, original_.c_cflag);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        int exclusive = 0;
        // keep_ holds the terminal alive, so the exclusive flag would outlive fd if close left it
        // set, and an unprivileged process could not open the device in the next pass.
        ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
        EXPECT_NE(exclusive, 0);

        struct termios now {};
        ASSERT_EQ(tcgetattr(fd, &now), 0);
        EXPECT_EQ(cfgetospeed(&now), c.speed) << c.baud;
        EXPECT_EQ(cfgetispeed(&now), c.speed) << c.baud;
        EXPECT_EQ((now.c_cflag & CSTOPB) != 0, c.twoStops) << c.baud;
        EXPECT_EQ((now.c_iflag & INPCK) != 0, c.parityOn) << c.baud;
        EXPECT_EQ((now.c_cflag & PARODD) != 0, c.odd) << c.baud;
        EXPECT_NE(now.c_cflag & CREAD, 0u);
        EXPECT_NE(now.c_cflag & CLOCAL, 0u);
        EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(now.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(now.c_oflag & OPOST, 0u);
        // With VMIN and VTIME both 0, a read returns at once with whatever has arrived, even
        // nothing.
        EXPECT_EQ(now.c_cc[VMIN], 0);
        EXPECT_EQ(now.c_cc[VTIME], 0);

        quorcomp_serial_close(fd, &saved);
        struct termios after {};
        // fd is gone by now, but keep_ refers to the same terminal and sees the same settings.
        ASSERT_EQ(tcgetattr(keep_, &after), 0);
        EXPECT_EQ(after.c_cflag, original_.c_cflag) << c.baud;
        EXPECT_EQ(after.c_lflag, original_.c_lflag) << c.baud;
    }
    quorcomp_serial_close(-1, nullptr);
}

TEST_F(Serial, DataBothWaysAndWait) {
    struct termios saved {};
    serial_t line{};
    line.fd = quorcomp_serial_open(device_.c_str(), 9600, 8, 1, 'N', &saved);
    ASSERT_GE(line.fd, 0);
    // The wait set is built from line.fd, so the descriptor has to be stored in line first.
    ASSERT_EQ(quorcomp_serial_set_wait(&line), 0);
    ASSERT_NE(line.select, nullptr);
    EXPECT_EQ(line.select->count, 1);
    EXPECT_EQ(line.select->fds[0], line.fd);

    char buf[16];
    EXPECT_LE(quorcomp_serial_recv(line.fd, buf, sizeof buf), 0);  // nothing yet: back at once
    select_result_t result;
    // A wait of 0 only polls: result 1 means nothing was ready, 0 means readable.
    EXPECT_EQ(quorcomp_sys_select_wait(line.select, QUORCOMP_SELECT_READ, 0, &result), 1);

    // In cooked mode 0x03 would be taken as the interrupt character and never reach the reader.
    ASSERT_EQ(write(master_, "\x01\n\x03", 3), 3);
    ASSERT_EQ(quorcomp_sys_select_wait(line.select, QUORCOMP_SELECT_READ, 10000, &result), 0);
    std::string got;
    // The three bytes may arrive in pieces, so reads are added up and an empty read waits for
    // more.
    while (got.size() < 3) {
        const ssize_t n = quorcomp_serial_recv(line.fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        else ASSERT_EQ(quorcomp_sys_select_wait(line.select, QUORCOMP_SELECT_READ, 10000, &result), 0);
    }
    EXPECT_EQ(got, std::string("\x01\n\x03", 3));  // raw: no translation, no signals

    // With output processing on, the newline could reach the master as \r\n, and the two bytes
    // read would be those instead of \n and 0x7f.
    ASSERT_EQ(quorcomp_serial_send(line.fd, "\n\x7f", 2), 2);
    char echoed[2];
    ASSERT_EQ(read(master_, echoed, 2), 2);  // the master blocks until they arrive
    EXPECT_EQ(std::string(echoed, 2), "\n\x7f");  // no output processing

    quorcomp_sys_select_dispose(line.select);
    quorcomp_serial_close(line.fd, &saved);
}

TEST_F(Serial, FailuresAndTheirLines) {
    struct termios saved {};
    const int fd = quorcomp_serial_open(device_.c_str(), 9600, 8, 1, 'N', &saved);
    ASSERT_GE(fd, 0);
    // Empties the capture so that the indexes below count only lines from the calls that follow.
    takeLogLines();
    EXPECT_EQ(quorcomp_serial_set_mode(fd, 1), -1);  // a pseudo-terminal has no RS-485
    EXPECT_EQ(quorcomp_serial_set_mode(fd, 0), -1);
    EXPECT_EQ(quorcomp_serial_set_mode(fd, 3), 0);  // not a mode: the line is left alone
    EXPECT_EQ(quorcomp_serial_set_mode(fd, -1), 0);
    quorcomp_serial_clear_error(fd);
    auto lines = takeLogLines();
    // Five calls but three lines: modes 3 and -1 write nothing.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("0 Can't get rs485 configuration (mode=1) [errno:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("0 Can't get rs485 configuration (mode=0) [errno:", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "3 quorcomp_serial_clear_error isn't supported on Linux platform");
    quorcomp_serial_close(fd, &saved);

    EXPECT_EQ(quorcomp_serial_open("/nonexistent/tty", 9600, 8, 1, 'N', &saved), -1);
    // Not a terminal: opened, but it cannot be configured; closed again without a line.
    EXPECT_EQ(quorcomp_serial_open("/dev/null", 9600, 8, 1, 'N', &saved), -1);
    // A descriptor of -1 cannot enter a select set; select stays null, so there is nothing to
    // dispose of.
    serial_t line{-1, nullptr};
    EXPECT_EQ(quorcomp_serial_set_wait(&line), -1);
    EXPECT_EQ(line.select, nullptr);
    lines = takeLogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("0 Can't open the serial device '/nonexistent/tty' [errno:2 ", 0), 0u) << lines[0];
    EXPECT_EQ(lines.back().rfind("0 Failed select FD_SET entry error. [errno:", 0), 0u) << lines.back();
}

}  // namespace

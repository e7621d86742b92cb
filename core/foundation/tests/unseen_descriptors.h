// Leaves the thread sanitizer a stale record under each of the next free descriptor numbers: a
// thread of its own makes count descriptors by raw system calls (which the sanitizer does not
// see), reads each through read(2) (which it does see) and closes them by raw system calls
// again, as a library the sanitizer is told to ignore accepts and closes the sockets OpenSSL
// reads. The code under test then takes those numbers; if it makes one out of the sanitizer's
// sight and closes it with close(2), the sanitizer reports a race with the thread's read.
// Nothing orders that thread before the caller for the sanitizer until the destructor joins it.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quor::core::testing {

class UnseenDescriptors {
public:
    explicit UnseenDescriptors(int count) {
        thread_ = std::thread([this, count] {
            std::vector<long> fds;
            for (int i = 0; i < count; ++i) {
                const long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/zero", O_RDONLY | O_CLOEXEC);
                char byte;
                if (fd >= 0 && ::read(static_cast<int>(fd), &byte, 1) == 1) fds.push_back(fd);
            }
            for (long fd : fds) ::syscall(SYS_close, fd);
            made_.store(static_cast<int>(fds.size()), std::memory_order_relaxed);
        });
        // Relaxed on purpose: an acquire here would order the thread's reads before what follows.
        while (made_.load(std::memory_order_relaxed) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~UnseenDescriptors() { thread_.join(); }
    UnseenDescriptors(const UnseenDescriptors&) = delete;
    UnseenDescriptors& operator=(const UnseenDescriptors&) = delete;

    int made() const { return made_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> made_{-1};
    std::thread thread_;  // started by the constructor, joined by the destructor
};

}  // namespace quor::core::testing

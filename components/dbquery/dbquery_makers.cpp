#include "dbquery_makers.h"

#include <quorframework.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quor::core::component {

namespace {

// Lowers the calling thread's priority by `niceness`: its nice value, which Linux keeps per
// thread. A failure is logged once a process (the thread goes on at the priority it had).
void lowerPriority(int niceness) {
    static std::atomic<bool> told{false};
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    const int error = errno;
    if (error == 0 && ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(now + niceness, 19)) == 0)
        return;
    if (!told.exchange(true))
        quor_log(QUOR_LOG_LEVEL_WARNING, "costly answers are made at the core's own priority: %s",
                 std::strerror(error != 0 ? error : errno));
}

}  // namespace

AnswerMakers::AnswerMakers(std::size_t threads, int niceness) : niceness_(niceness) {
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { loop(); });
            std::lock_guard lock(mutex_);
            ++running_;
        } catch (const std::system_error&) {
            break;  // fewer makers; with none, each piece is made by its worker
        }
    }
}

AnswerMakers::~AnswerMakers() { close(); }

void AnswerMakers::run(const std::function<void()>& work) {
    Job job{work, nullptr, false};
    {
        std::unique_lock lock(mutex_);
        if (!closed_ && running_ > 0) {
            jobs_.push_back(&job);
            queued_.notify_one();
            finished_.wait(lock, [&] { return job.done; });
            if (job.failure) std::rethrow_exception(job.failure);
            return;
        }
    }
    work();
}

void AnswerMakers::close() {
    std::lock_guard joining(joining_);
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void AnswerMakers::loop() {
    lowerPriority(niceness_);
    std::unique_lock lock(mutex_);
    for (;;) {
        // The jobs handed over before the close are made still: their workers wait for them.
        queued_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) break;
        Job* job = jobs_.front();
        jobs_.pop_front();
        lock.unlock();
        try {
            job->work();
        } catch (...) {
            job->failure = std::current_exception();
        }
        lock.lock();
        job->done = true;
        finished_.notify_all();
    }
    --running_;
}

}  // namespace quor::core::component

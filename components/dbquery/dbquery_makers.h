// The threads on which costly answers are made, a piece at a time: a few, of a lower priority
// than the rest of the core (their nice value raised by MAKERS_NICENESS), so that the processor
// they take is what the others leave.
//
// Why: with the core on one processor, the answers being made held it against every other
// thread of the core at the same priority. The connection hub's waiting thread, which lets every
// connection in, shakes its TLS hands and reads its request, had one share among them: its rounds
// took 0.25-1.3 s for 5-125 ms of its own work, and a TLS client, whose connection needs several
// of those rounds (its hello, its Finished, its request), waited 2-8 s for a small query beside a
// crowd asking costly answers. A thread of the core that has work takes the processor from these
// at once; they keep about a tenth of a thread's share each while the core is busy, and all of
// it while it is not.
//
// A raised nice value cannot be lowered again without privileges, so these threads serve costly
// answers alone, for the life of the server: the workers hand them each piece and wait for it.
//
// Threads: started by the constructor, joined by close() or the destructor (the owner's); run()
// is called by the server's workers. One mutex guards the jobs (a leaf: nothing is called under
// it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quor::core::component {

// How much the makers' nice value is raised above the core's (up to the lowest priority, 19).
inline constexpr int MAKERS_NICENESS = 10;

class AnswerMakers {
public:
    explicit AnswerMakers(std::size_t threads, int niceness = MAKERS_NICENESS);
    AnswerMakers(const AnswerMakers&) = delete;
    AnswerMakers& operator=(const AnswerMakers&) = delete;
    ~AnswerMakers();

    // Runs the work on a maker once one is free, and waits for it; what it throws is thrown
    // here. Once closed (or when no maker could be started) it runs on the calling thread.
    void run(const std::function<void()>& work);
    // The makers end once the work handed to them is done; joined here.
    void close();

private:
    struct Job {
        const std::function<void()>& work;
        std::exception_ptr failure;
        bool done = false;
    };

    void loop();

    const int niceness_;
    std::mutex mutex_;
    std::condition_variable queued_;    // a job was handed over, or closed_
    std::condition_variable finished_;  // a job is done
    std::deque<Job*> jobs_;             // guarded by mutex_, oldest first
    bool closed_ = false;               // guarded by mutex_
    std::size_t running_ = 0;           // guarded by mutex_: makers started and not ended
    std::vector<std::thread> threads_;  // written by the constructor and close() alone
    std::mutex joining_;                // close() against close()
};

}  // namespace quor::core::component

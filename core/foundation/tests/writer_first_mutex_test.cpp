#include "writer_first_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor::core {
namespace {

using namespace std::chrono_literals;

// The order in which the threads got the lock.
class Order {
public:
    void add(const std::string& who) {
        std::lock_guard guard(mutex_);
        order_.push_back(who);
    }
    std::vector<std::string> get() {
        std::lock_guard guard(mutex_);
        return order_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> order_;
};

// The pauses only let the other threads reach their wait; a thread that is late makes the
// order differ, never a wait for ever.
TEST(WriterFirstMutex, WritersTakeTurnsInTheOrderTheyCame) {
    WriterFirstMutex lock;
    Order order;
    std::unique_lock held(lock);
    std::vector<std::thread> writers;
    for (const char* name : {"first", "second", "third"}) {
        writers.emplace_back([&, name] {
            std::unique_lock mine(lock);
            order.add(name);
        });
        std::this_thread::sleep_for(50ms);
    }
    // The holder lets go and asks again at once: it comes after those that waited.
    held.unlock();
    held.lock();
    order.add("holder again");
    held.unlock();
    for (auto& t : writers) t.join();
    EXPECT_EQ(order.get(), (std::vector<std::string>{"first", "second", "third", "holder again"}));
}

TEST(WriterFirstMutex, AWaitingWriterGoesBeforeLaterReaders) {
    WriterFirstMutex lock;
    Order order;
    std::shared_lock reading(lock);
    std::thread writer([&] {
        std::unique_lock mine(lock);
        order.add("writer");
    });
    std::this_thread::sleep_for(50ms);
    std::thread reader([&] {
        std::shared_lock mine(lock);
        order.add("later reader");
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(order.get().empty()) << "the writer waits for the reader in front of it";
    EXPECT_FALSE(lock.try_lock_shared());
    reading.unlock();
    writer.join();
    reader.join();
    EXPECT_EQ(order.get(), (std::vector<std::string>{"writer", "later reader"}));
}

TEST(WriterFirstMutex, ReadersShareItWhileNoWriterWaits) {
    WriterFirstMutex lock;
    std::shared_lock first(lock);
    ASSERT_TRUE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    first.unlock();
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    lock.unlock();
}

// A writer that goes on as a reader lets the readers waiting behind it in, and keeps a writer
// out until it lets go, with no writer slipping in between.
TEST(WriterFirstMutex, AWriterGoingOnAsAReaderLetsReadersInAndWritersNot) {
    WriterFirstMutex lock;
    Order order;
    std::unique_lock held(lock);
    std::thread reader([&] {
        std::shared_lock mine(lock);
        order.add("reader");
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(order.get().empty()) << "a reader got past the writer";
    held.release();
    lock.unlock_and_lock_shared();
    std::shared_lock reading(lock, std::adopt_lock);
    reader.join();  // in while the former writer still reads
    EXPECT_FALSE(lock.try_lock());
    std::thread writer([&] {
        std::unique_lock mine(lock);
        order.add("writer");
    });
    std::this_thread::sleep_for(50ms);
    std::thread lateReader([&] {
        std::shared_lock mine(lock);
        order.add("late reader");
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(order.get(), (std::vector<std::string>{"reader"})) << "the writer waits for the former writer";
    order.add("former writer done");
    reading.unlock();
    writer.join();
    lateReader.join();
    EXPECT_EQ(order.get(), (std::vector<std::string>{"reader", "former writer done", "writer", "late reader"}));
}

}  // namespace
}  // namespace quor::core

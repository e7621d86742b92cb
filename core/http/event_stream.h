// Live value streams as server-sent events: a DataStream (data_stream.h) made into an endless
// chunked "text/event-stream" answer, and the count of streams a server may keep open.
//
// One event per value, written as four chunks of the chunked body, in this order:
//
//   PIECE  BYTES                 NOTE
//   1      "event: data\n"       the event name a browser's EventSource listens for
//   2      "data: "
//   3      the value's JSON      ColumnValue2, compact, non-ASCII as UTF-8, invalid UTF-8 as U+FFFD
//   4      "\n\n"                ends the event
//
// No piece is ever empty: the library takes an empty write for the end of the data and would
// stop without the closing chunk.
//
// Stream lifecycle (the HTTP library calls the step on the request's worker thread, the
// release handler once when the answer is finished):
//
//   opened --step: values written, or none--> opened
//   opened --step: client gone-------------> stopped  [step returns false: the library drops
//                                                       the connection]
//   opened --step: core, JSON or any other error--> ended  [end of data written: the client
//                                                       sees a closed chunked body]
//   opened --write fails / server stops----> stopped  [the library asks no more]
//   any    --release handler---------------> released [DataStream destroyed, slot freed; once]
//
// Workers: every open stream holds one worker of the server's pool for its whole life, most of
// it asleep in DataStream::readData. So that streams never starve the control interface, a
// server admits at most (workers - MIN_FREE_WORKERS) streams at once; the route answers one
// more with 503.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "data_stream.h"

namespace httplib {
class DataSink;
struct Response;
}  // namespace httplib

namespace quor::core::interface {

// Workers left to other requests however many streams are open: one for a request that waits
// on the control lock, one for the request that holds it.
inline constexpr std::size_t MIN_FREE_WORKERS = 2;

// The HTTP library's default pool: the larger of 8 and the hardware threads less one.
std::size_t defaultWorkerCount();

// Admission of event streams: at most limit open at once. A ticket holds one slot until it is
// destroyed or released; it keeps the count alive, so a ticket may outlive the server.
class StreamSlots : public std::enable_shared_from_this<StreamSlots> {
public:
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept : slots_(std::move(other.slots_)) {}
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { release(); }

        explicit operator bool() const { return slots_ != nullptr; }
        void release() noexcept;

    private:
        friend class StreamSlots;
        explicit Ticket(std::shared_ptr<StreamSlots> slots) : slots_(std::move(slots)) {}

        std::shared_ptr<StreamSlots> slots_;  // null: holds no slot
    };

    static std::shared_ptr<StreamSlots> create(std::size_t limit);

    // A slot, or an empty ticket when all limit slots are held.
    Ticket tryTake();

    std::size_t limit() const { return limit_; }
    std::size_t open() const { return open_.load(); }

private:
    explicit StreamSlots(std::size_t limit) : limit_(limit) {}

    const std::size_t limit_;
    std::atomic<std::size_t> open_{0};  // never above limit_: raised only by a compare-exchange
};

// What a stream's provider and release handler share.
struct EventStreamState {
    std::unique_ptr<DataStream> stream;  // null once released
    StreamSlots::Ticket slot;
    std::atomic<bool> released{false};

    // Destroys the stream and frees its slot; later calls do nothing.
    void release() noexcept;
};

// One step of the provider: true when the library may ask again (also after the end of data
// was written), false when the client is gone. Never throws: a core or JSON error is logged at
// INFO, any other at ERROR, and ends the data.
bool writeEventStreamStep(EventStreamState& state, httplib::DataSink& sink);

// Makes the answer a chunked "text/event-stream" of the stream's values, with no other header
// and the status left to the server (200). From here on the answer owns the stream and the
// slot; its release handler frees both once, whatever way the answer ends.
void setupEventStream(httplib::Response& response, std::unique_ptr<DataStream> stream,
                      StreamSlots::Ticket slot = {});

}  // namespace quor::core::interface

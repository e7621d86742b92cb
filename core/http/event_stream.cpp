#include "event_stream.h"

#include <httplib.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging.h"
#include "quor_exception.h"

namespace quor::core::interface {

namespace {

constexpr std::string_view EVENT_NAME_PIECE = "event: data\n";
constexpr std::string_view DATA_PIECE = "data: ";
constexpr std::string_view EVENT_END_PIECE = "\n\n";
const std::string EVENT_STREAM_CONTENT_TYPE = "text/event-stream";

// The results of the writes are not looked at: a failed write makes the library stop asking.
void writePiece(httplib::DataSink& sink, std::string_view piece) {
    if (!piece.empty()) sink.write(piece.data(), piece.size());
}

void endData(httplib::DataSink& sink) noexcept {
    try {
        sink.done();
    } catch (...) {
    }
}

// The source gone (an API error) or a value that would not convert ends a stream as expected
// events do; anything else is a fault worth an ERROR line.
void logStepFailure(std::exception_ptr failure) noexcept {
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const QuorException& e) {
            writeLog(Level::INFO, e);
        } catch (const nlohmann::json::exception& e) {
            writeLog(Level::INFO, e);
        } catch (const std::exception& e) {
            writeLog(Level::ERROR, e);
        } catch (...) {
            writeLog(Level::ERROR, "event stream: step failed with an unknown exception");
        }
    } catch (...) {
        // Only the line is lost; the stream still ends.
    }
}

// The library's loop (0.11.4) does not look at the socket before it asks for more data, and
// a stream that writes nothing while it waits would never see its client leave; the sink's
// is_writable peeks at the socket and does.
bool clientGone(httplib::DataSink& sink) {
#ifdef CPPHTTPLIB_VERSION
    if (sink.is_writable && !sink.is_writable()) return true;
#endif
    return false;
}

}  // namespace

std::size_t defaultWorkerCount() {
    unsigned hardware = std::thread::hardware_concurrency();
    return std::max<std::size_t>(8, hardware > 0 ? hardware - 1 : 0);
}

// --- slots ---

StreamSlots::Ticket& StreamSlots::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        slots_ = std::move(other.slots_);
    }
    return *this;
}

void StreamSlots::Ticket::release() noexcept {
    if (slots_) {
        slots_->open_.fetch_sub(1);
        slots_.reset();
    }
}

std::shared_ptr<StreamSlots> StreamSlots::create(std::size_t limit) {
    return std::shared_ptr<StreamSlots>(new StreamSlots(limit));
}

StreamSlots::Ticket StreamSlots::tryTake() {
    std::size_t open = open_.load();
    do {
        if (open >= limit_) return Ticket();
    } while (!open_.compare_exchange_weak(open, open + 1));
    return Ticket(shared_from_this());
}

// --- the stream ---

void EventStreamState::release() noexcept {
    if (released.exchange(true)) return;
    try {
        stream.reset();
    } catch (...) {
        // A destructor that throws would end the process from here; the slot is still freed.
    }
    slot.release();
}

bool writeEventStreamStep(EventStreamState& state, httplib::DataSink& sink) {
    try {
        if (clientGone(sink)) return false;
        if (!state.stream) {  // released already: nothing left to send
            endData(sink);
            return true;
        }
        std::vector<ColumnValue2> values = state.stream->readData();
        for (const ColumnValue2& value : values) {
            const std::string text =
                nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            writePiece(sink, EVENT_NAME_PIECE);
            writePiece(sink, DATA_PIECE);
            writePiece(sink, text);
            writePiece(sink, EVENT_END_PIECE);
        }
        return true;
    } catch (...) {
        logStepFailure(std::current_exception());
    }
    endData(sink);
    return true;
}

void setupEventStream(httplib::Response& response, std::unique_ptr<DataStream> stream, StreamSlots::Ticket slot) {
    auto state = std::make_shared<EventStreamState>();
    state->stream = std::move(stream);
    state->slot = std::move(slot);
    response.set_chunked_content_provider(
        EVENT_STREAM_CONTENT_TYPE,
        [state](std::size_t, httplib::DataSink& sink) { return writeEventStreamStep(*state, sink); },
        [state](bool) { state->release(); });
}

}  // namespace quor::core::interface

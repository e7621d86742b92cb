// How far a reader delivered each column, kept until saved and read back by the next run.
#include "read_marks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "component_instance.h"
#include "in_port_reader.h"
#include "logging.h"
#include "quor_exception.h"

namespace quor::core::fw {

namespace {

// Marks a reader keeps until they are saved: a component making files faster than the database
// makes them durable waits with a few hundred at most; past this the oldest are forgotten.
constexpr std::size_t MARKS_KEPT = 4096;

// Lowers the column's own position in a mark (adding the column) where position lies within it.
void lowerMark(ReadPositions& mark, const std::string& key, int64_t position) {
    if (key.empty() || position > mark.through) return;
    for (auto& [listed, own] : mark.behind)
        if (listed == key) {
            own = std::min(own, position);
            return;
        }
    mark.behind.emplace_back(key, position);
}

}  // namespace

void ReadMarks::resume(InPortReader& reader, ComponentInstance& instance, uint8_t port, time::QuorTime start) {
    const std::string key = readPositionsKey(port);
    const std::vector<uint8_t>* saved = nullptr;
    try {
        saved = &instance.loadRunningInfo(key.c_str());
    } catch (const QuorException&) {
        return;  // nothing saved
    }
    std::vector<ReadPositions> marks;
    if (!decodeReadPositions(saved->data(), saved->size(), marks)) {
        instance.log(Level::WARNING,
                     "saved read positions of in-port %d are damaged (%zu bytes): every column is read from the "
                     "start given",
                     static_cast<int>(port), saved->size());
        return;
    }
    for (const ReadPositions& mark : marks)
        if (mark.through != INT64_MAX && mark.through + 1 == start.nanoseconds()) {
            saved_ = mark;
            reader.resumeColumns(mark);
        }
}

void ReadMarks::resumeFromPosition(ComponentInstance& instance, time::QuorTime start) {
    if (saved_.through != 0 || start.nanoseconds() <= 0) return;
    try {
        const std::vector<uint8_t>& saved = instance.loadRunningInfo("last_search_time");
        int64_t position = 0;
        if (saved.size() < sizeof position) return;
        std::memcpy(&position, saved.data(), sizeof position);
        if (position > 0 && position + 1 == start.nanoseconds()) saved_.through = position;
    } catch (const QuorException&) {
        // Nothing saved.
    }
}

void ReadMarks::queuedBehind(InPortReader& reader, ComponentInstance& instance, uint8_t port) {
    reader.takeQueuedBehind(queued_);
    if (queued_.empty() || saved_.through == 0) return;
    const std::vector<db::Column>& columns = reader.getColumns();
    bool lowered = false;
    for (const auto& [place, first] : queued_) {
        if (first > saved_.through || place >= columns.size()) continue;
        const std::string key = readPositionKey(columns[place]);
        const auto listed = std::find_if(saved_.behind.begin(), saved_.behind.end(),
                                         [&](const auto& entry) { return entry.first == key; });
        if (key.empty() || (listed != saved_.behind.end() && listed->second <= first)) continue;
        lowerMark(saved_, key, first);
        lowered = true;
    }
    if (!lowered) return;
    try {
        const std::string bytes = encodeReadPositions({&saved_});
        instance.saveRunningInfo(readPositionsKey(port).c_str(), bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        // The block in hand is delivered all the same. A store refusing files refuses the next
        // burst's write too: once, then counted.
        constexpr std::string_view KEY = "read positions saved again";
        const RepeatedLineTurn turn = instance.repeatedLine(KEY).occur();
        if (turn.write)
            instance.writeRepeatedLine(KEY, Level::ERROR,
                                       "read positions of in-port " + std::to_string(port) +
                                           " not saved again for values stored behind the saved read position (" +
                                           e.what() + "): a restart after a kill may miss them",
                                       turn);
    }
}

void ReadMarks::delivered(const InPortReader& reader) {
    std::size_t place = 0;
    time::QuorTime from;
    if (!marks_.empty() && reader.deliveredBehind(place, from) && place < reader.getColumns().size()) {
        const std::string key = readPositionKey(reader.getColumns()[place]);
        for (auto& [number, mark] : marks_) lowerMark(mark, key, from.nanoseconds());
    }
}

uint64_t ReadMarks::take(InPortReader& reader, time::QuorTime through, const OwnPosition& own) {
    // What was stored behind the position since the last read is owed as well.
    reader.takeNews();
    ReadPositions mark;
    mark.through = through.nanoseconds();
    std::unordered_map<std::string, int64_t> behind;
    const std::vector<db::Column>& columns = reader.getColumns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // A column behind the position is listed, and one read ahead by its own clock (a resumed
        // reader would read it again from the position on).
        const int64_t position = own(i).nanoseconds();
        if (position > mark.through && !reader.columnAhead(i)) continue;
        std::string key = readPositionKey(columns[i]);
        if (key.empty()) continue;
        auto [at, fresh] = behind.try_emplace(std::move(key), position);
        if (!fresh) at->second = std::min(at->second, position);
    }
    mark.behind.assign(behind.begin(), behind.end());
    if (marks_.size() >= MARKS_KEPT) marks_.pop_front();
    marks_.emplace_back(next_, std::move(mark));
    return next_++;
}

void ReadMarks::save(InPortReader& reader, ComponentInstance& instance, uint8_t port, uint64_t mark,
                     const OwnPosition& own) {
    auto found = std::find_if(marks_.begin(), marks_.end(), [&](const auto& kept) { return kept.first == mark; });
    if (found == marks_.end())
        throw QuorSysException(ErrorId::FW_IO_ERROR_WRITING_COMPONENT_RUNNING_INFO, ENOENT,
                               "read position mark " + std::to_string(mark));
    // What was stored behind the mark's position since it was taken and not delivered yet is
    // owed as well: a run resumed after that position would never read it.
    reader.takeNews();
    const std::vector<db::Column>& columns = reader.getColumns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // Most columns stand past the mark: their key is not made at all.
        const int64_t position = own(i).nanoseconds();
        if (position <= found->second.through) lowerMark(found->second, readPositionKey(columns[i]), position);
    }
    // A mark listing no column says what the read position alone says: written only after one
    // that listed some, a component saving its position at every block (the file emitter) pays
    // no second write for it.
    if (!found->second.behind.empty() || !saved_.behind.empty()) {
        std::vector<const ReadPositions*> marks;
        // The mark saved before stays beside it: the component saves its read position after
        // this, and a kill in between leaves that position matching the earlier mark.
        if (saved_.through != 0 && saved_.through != found->second.through) marks.push_back(&saved_);
        marks.push_back(&found->second);
        const std::string bytes = encodeReadPositions(marks);
        instance.saveRunningInfo(readPositionsKey(port).c_str(), bytes.data(), bytes.size());
    }
    saved_ = std::move(found->second);
    marks_.erase(marks_.begin(), std::next(found));
}

}  // namespace quor::core::fw

// The marks of one continuous reader: how far it delivered each of its columns, taken when the
// component keeps a read position and saved with it once what was read up to there is durable
// (read_positions.h), and read back by the reader of the next run. The native interface's
// readers (quor_continuous_reader_mark) and the scripted ones (mark_in_port_reader) keep theirs
// here. Belongs to the thread that reads, as its reader does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quor_time.h"
#include "read_positions.h"

namespace quor::core::fw {

class ComponentInstance;
class InPortReader;

class ReadMarks {
public:
    // The own position of the reader's column at place as the component sees it (its reader's,
    // or just past the column's end where a rest read cut it there).
    using OwnPosition = std::function<time::QuorTime(std::size_t place)>;

    // A reader made with start just past a read position a run before saved with a mark reads
    // the columns that mark lists from their own positions. An earlier version's running
    // information holds no marks: every column is read from start. Damaged marks are logged
    // under the instance and read as none.
    void resume(InPortReader& reader, ComponentInstance& instance, uint8_t port, time::QuorTime start);
    // After resume: a reader made just past the read position its component saved
    // ("last_search_time") with no mark saved for it (one listing nothing is not written) takes
    // that position as its saved mark's.
    void resumeFromPosition(ComponentInstance& instance, time::QuorTime start);
    // After each chunk the reader delivered: a block read apart behind the position goes into
    // output made after the marks taken so far, so each of them lists its column from the
    // block's first value on.
    void delivered(const InPortReader& reader);
    // A mark through the position the component will save for what it read so far; its number.
    uint64_t take(InPortReader& reader, time::QuorTime through, const OwnPosition& own);
    // Saves the numbered mark beside the one saved before as the instance's running information
    // for the port and forgets the marks taken before it. Throws QuorSysException when the mark
    // is unknown or forgotten, or the running information could not be written.
    void save(InPortReader& reader, ComponentInstance& instance, uint8_t port, uint64_t mark, const OwnPosition& own);
    // Whether a mark is waiting to be saved.
    bool waiting() const { return !marks_.empty(); }
    // After each read: values the reader queued to be read apart behind the position the component
    // saved last (a source that stalled storing what it held at once, after the save). The next
    // run resumes from that position and would never read them, and the output they go into is not
    // durable before a kill: the saved mark lists their column from the first of them at once,
    // written again (a failed write is logged under the instance). What a kill then costs is their
    // writing twice, not their loss.
    void queuedBehind(InPortReader& reader, ComponentInstance& instance, uint8_t port);

private:
    std::deque<std::pair<uint64_t, ReadPositions>> marks_;  // oldest first
    uint64_t next_ = 1;
    ReadPositions saved_;  // the mark saved last, kept beside the next one saved
    // What InPortReader::takeQueuedBehind gave last.
    std::vector<std::pair<std::size_t, int64_t>> queued_;
};

}  // namespace quor::core::fw

// A list a start logs one line per item (in-port columns, settings without a column, windows
// set, out-columns made): the first START_LIST_AT_INFO items at their own level, the others at
// DEBUG, then one line counting those, so that a start over ten thousand columns, or with a
// thousand settings, writes kilobytes at the default level, not megabytes. The PLC components
// keep the same bound (plc_common.h).
#pragma once

#include <cstdint>

#include "quorframework.h"

namespace quorcomp {

inline constexpr int64_t START_LIST_AT_INFO = 16;

class StartList {
public:
    // what names the items in the closing line ("columns", "windows set").
    explicit StartList(const char* what) : what_(what) {}
    // The level of the next item's line: level for the first items, DEBUG after them.
    int next(int level = QUOR_LOG_LEVEL_INFO) {
        return listed_++ < START_LIST_AT_INFO ? level : QUOR_LOG_LEVEL_DEBUG;
    }
    int64_t listed() const { return listed_; }
    // The closing line, when some items went to DEBUG; prefix stands before it as before the items.
    void close(const char* prefix = "") const {
        if (listed_ > START_LIST_AT_INFO)
            quor_log(QUOR_LOG_LEVEL_INFO, "%s   ... %lld more %s (listed at DEBUG)", prefix,
                     static_cast<long long>(listed_ - START_LIST_AT_INFO), what_);
    }

private:
    const char* what_;
    int64_t listed_ = 0;
};

// An in-port's columns, "  - source:data" each, as a start's list: a component that matches its
// settings against them logs them once per set-up, not once per setting.
inline void log_columns(const QUOR_INCOLUMN_LIST* list) {
    if (list == nullptr || list->incolumns == nullptr) return;
    StartList columns("columns");
    for (int i = 0; i < list->column_count; ++i) {
        const QUOR_INCOLUMN& column = list->incolumns[i];
        quor_log(columns.next(), "  - %s:%s %s", column.source_component != nullptr ? column.source_component : "",
                 column.data_name != nullptr ? column.data_name : "",
                 column.stat_type != QUOR_AGGREGATION_STAT_TYPE_NONE ? "(virtual column: skipped)" : "");
    }
    columns.close();
}

}  // namespace quorcomp

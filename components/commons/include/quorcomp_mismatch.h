// The settings of a component that watches in-port columns by pattern (event conditions, analysis
// settings) and found no column to watch: each is named in the instance's status, as
// COMPONENT_DATA_MISMATCH with its source and data patterns, while that holds and only then; and
// likewise the columns a setting matched whose data type it cannot watch (UNAVAILABLE_DATA_TYPE
// with the column's source and data names), once each however many settings match it. The
// status keeps errors until the component clears it whole, at a detection or a result; these,
// though, are a state of the in-port: a source started after the instance ends a mismatch at the
// look that sets its window, a column of a type no setting can watch is named while it is
// listed, and either lasts through any detection. (Added at each look instead, the entry of a
// column of such a type came again at every change of the column list, up to the status's 255
// errors, and stayed after the column left.)
//
//   begin_pass --found...--> end_pass:   the status names what this pass found, in place of the
//                                        last whole pass's (a column that came, or left)
//              --found...--> drop_pass:  a pass a stop cut short; the last whole pass's stand
//   found outside a pass:                added to the status at once (a column that arrived and
//                                        left between two looks), until the next whole pass
//   restore, after a clear of the status: what the last whole pass found is named again
//
// Texts come already cut for the status. Not locked itself: the component's lock guarding its
// status guards it.
#pragma once

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorframework.h"

namespace quorcomp {

class MismatchList {
public:
    // error_index, unusable_index: the rows of COMPONENT_DATA_MISMATCH and of
    // UNAVAILABLE_DATA_TYPE in the component's error-type table.
    MismatchList(int error_index, int unusable_index) : index_(error_index), unusable_index_(unusable_index) {}

    // A set-up pass over the whole column list begins.
    void begin_pass() {
        open_ = true;
        pass_.clear();
        seen_.clear();
    }
    // A setting without a column, named by its source and data patterns.
    void found(QUOR_STATUS status, const std::string& source, const std::string& data) {
        note(status, {index_, source, data});
    }
    // A column of a type a setting that matched it cannot watch, by its source and data names.
    void unusable(QUOR_STATUS status, const std::string& source, const std::string& data) {
        note(status, {unusable_index_, source, data});
    }
    // The pass looked at every column.
    void end_pass(QUOR_STATUS status) {
        open_ = false;
        standing_.swap(pass_);
        pass_.clear();
        seen_.clear();
        quor_status_remove_errors(status, index_);
        quor_status_remove_errors(status, unusable_index_);
        restore(status);
    }
    void drop_pass() {
        open_ = false;
        pass_.clear();
        seen_.clear();
    }
    void restore(QUOR_STATUS status) const {
        for (const Entry& entry : standing_) add(status, entry);
    }

private:
    struct Entry {
        int index;  // the error's row
        std::string source;
        std::string data;
    };

    void note(QUOR_STATUS status, Entry entry) {
        if (!open_) {
            add(status, entry);
            return;
        }
        // A set, not a walk of the pass: a pass over thousands of text columns names thousands.
        std::string key = std::to_string(entry.index);
        key.append(1, '\0').append(entry.source).append(1, '\0').append(entry.data);
        if (seen_.insert(std::move(key)).second) pass_.push_back(std::move(entry));
    }
    static void add(QUOR_STATUS status, const Entry& entry) {
        QUOR_ERROR_INFO info{};
        info._error_type_index = entry.index;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[0].str = entry.source.c_str();
        info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[1].str = entry.data.c_str();
        quor_status_add_error(status, info);
    }

    int index_;
    int unusable_index_;
    bool open_ = false;
    std::vector<Entry> pass_;      // found by the running pass
    std::unordered_set<std::string> seen_;  // pass_'s entries, as index, source and data
    std::vector<Entry> standing_;  // found by the last whole pass
};

}  // namespace quorcomp

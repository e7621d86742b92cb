// The settings of a component that watches in-port columns by pattern (event conditions, analysis
// settings) and found no column to watch: each is named in the instance's status, as
// COMPONENT_DATA_MISMATCH with its source and data patterns, while that holds and only then. The
// status keeps errors until the component clears it whole, at a detection or a result; the
// mismatches, though, are a state of the in-port: a source started after the instance ends one
// at the look that sets its window, and one still without a column lasts through any detection.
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
#include <utility>
#include <vector>

#include "quorframework.h"

namespace quorcomp {

class MismatchList {
public:
    // error_index: the row of COMPONENT_DATA_MISMATCH in the component's error-type table.
    explicit MismatchList(int error_index) : index_(error_index) {}

    // A set-up pass over the whole column list begins.
    void begin_pass() {
        open_ = true;
        pass_.clear();
    }
    // A setting without a column, named by its source and data patterns.
    void found(QUOR_STATUS status, const std::string& source, const std::string& data) {
        if (open_) {
            pass_.emplace_back(source, data);
            return;
        }
        add(status, source, data);
    }
    // The pass looked at every column.
    void end_pass(QUOR_STATUS status) {
        open_ = false;
        standing_.swap(pass_);
        pass_.clear();
        quor_status_remove_errors(status, index_);
        restore(status);
    }
    void drop_pass() {
        open_ = false;
        pass_.clear();
    }
    void restore(QUOR_STATUS status) const {
        for (const auto& [source, data] : standing_) add(status, source, data);
    }

private:
    void add(QUOR_STATUS status, const std::string& source, const std::string& data) const {
        QUOR_ERROR_INFO info{};
        info._error_type_index = index_;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[0].str = source.c_str();
        info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[1].str = data.c_str();
        quor_status_add_error(status, info);
    }

    int index_;
    bool open_ = false;
    std::vector<std::pair<std::string, std::string>> pass_;      // found by the running pass
    std::vector<std::pair<std::string, std::string>> standing_;  // found by the last whole pass
};

}  // namespace quorcomp

// The framework's set-up pass (quor_component_begin_column_setup) for one scope of a component:
// the out-columns a look, the end of a run or a change of rate makes share the dictionary's
// transactions as premain's do. Begun at its first begin(), so that a look with nothing to set up
// opens no transaction; ended with the scope. Begin it with no lock of the component held.
#pragma once

#include "quorframework.h"

namespace quorcomp {

class ColumnSetupPass {
public:
    explicit ColumnSetupPass(QUOR_COMPONENT comp) : comp_(comp) {}
    ~ColumnSetupPass() {
        if (open_) quor_component_end_column_setup(comp_);
    }
    ColumnSetupPass(const ColumnSetupPass&) = delete;
    ColumnSetupPass& operator=(const ColumnSetupPass&) = delete;

    // A pass the database refuses leaves the columns to commit alone, as before.
    void begin() {
        if (!open_) open_ = quor_component_begin_column_setup(comp_);
    }

private:
    QUOR_COMPONENT comp_;
    bool open_ = false;
};

}  // namespace quorcomp

#include "column.h"

#include <sdts_col.h>

#include "database_corvanta.h"

namespace quor::core::db {

int Column::setActivity(bool active) const {
    return sdts_activate_col(info_->database->engineHandle(), info_->name.c_str(), active ? 1 : 0);
}

}  // namespace quor::core::db

/*
 * Turns an in-port's column order into its text and back; both enumerators survive the round trip,
 * while "UNKNOWN" reads back as DictAsc.
 */
#include "in_port_setting.h"

namespace quor::core::fw {

const char* getColumnOrder(ColumnOrder order) {
    switch (order) {
        case ColumnOrder::DictAsc:
            return "DictAsc";
        case ColumnOrder::DictDesc:
            return "DictDesc";
    }
    return "UNKNOWN";
}

ColumnOrder toColumnOrder(const std::string& text) {
    return text == "DictDesc" ? ColumnOrder::DictDesc : ColumnOrder::DictAsc;
}

}  // namespace quor::core::fw

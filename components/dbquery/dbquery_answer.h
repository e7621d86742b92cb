// The text of a query answer, made a piece at a time while the server sends it: a large answer
// never exists whole, neither as one JSON value nor as one text, and each row's memory is let
// go as soon as the row is written. The pieces joined are exactly the text dumpAnswer writes of
// the whole response (indent 2, keys in ascending order, invalid UTF-8 replaced).
//
//   {                                   <- head: the response without its rows, up to
//     "query": ...,                        and with the opening bracket of "records"
//     "result": {
//       "record_columns": [...],
//       "records": [
//         {row 1},                       <- rows: each row's own text, indented to its place
//         {row n}
//       ]                                <- tail: the rest of the response
//     },
//     "success": true, ...
//   }
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "database_query_records.h"

namespace quor::core::component {

class QueryAnswerText {
public:
    explicit QueryAnswerText(interface::DatabaseQueryResponse response);

    // Appends the next piece of the text to out: the head, rows until at least `piece` bytes
    // were appended, or the tail; nothing once the text is complete.
    void next(std::string& out, std::size_t piece);
    bool done() const { return stage_ == Stage::Done; }
    // Lets go of the rows not written yet and of the text around them.
    void release();

private:
    enum class Stage { Head, Rows, Tail, Done };

    std::vector<interface::DatabaseQueryRecord> rows_;
    std::size_t nextRow_ = 0;
    std::string head_;
    std::string tail_;
    std::string rowIndent_;  // "\n" and the blanks that start a row's lines
    Stage stage_ = Stage::Head;
};

}  // namespace quor::core::component

#include "dbquery_answer.h"

#include <nlohmann/json.hpp>

#include "core_interface_frame.h"

namespace quor::core::component {

namespace {

// The member that holds the rows, as dumpAnswer writes it while it holds none. Only a key can
// stand in the text with these raw quotes: inside a string value they are escaped.
constexpr std::string_view NO_ROWS = "\"records\": []";

}  // namespace

QueryAnswerText::QueryAnswerText(interface::DatabaseQueryResponse response) {
    rows_ = std::move(response.result.records);
    response.result.records.clear();
    const std::string text = interface::dumpAnswer(nlohmann::json(response));
    const std::size_t at = rows_.empty() ? std::string::npos : text.find(NO_ROWS);
    if (at == std::string::npos) {  // no rows, or an answer without them (a failure, a name list)
        head_ = text;
        rows_.clear();
        return;
    }
    const std::size_t lineStart = text.rfind('\n', at) + 1;
    const std::string keyIndent = text.substr(lineStart, at - lineStart);
    head_ = text.substr(0, at + NO_ROWS.size() - 1);  // up to and with the '['
    tail_ = "\n" + keyIndent + text.substr(at + NO_ROWS.size() - 1);
    rowIndent_ = "\n" + keyIndent + "  ";
}

void QueryAnswerText::next(std::string& out, std::size_t piece) {
    switch (stage_) {
    case Stage::Head:
        out += head_;
        std::string().swap(head_);
        stage_ = rows_.empty() ? Stage::Done : Stage::Rows;
        return;
    case Stage::Rows: {
        const std::size_t start = out.size();
        while (nextRow_ < rows_.size() && out.size() - start < piece) {
            if (nextRow_ > 0) out += ',';
            // A row's text holds no raw line break but its own: strings escape theirs.
            const std::string row = interface::dumpAnswer(nlohmann::json(rows_[nextRow_]));
            out += rowIndent_;
            for (char c : row) {
                if (c == '\n')
                    out += rowIndent_;
                else
                    out += c;
            }
            rows_[nextRow_++] = interface::DatabaseQueryRecord{};
        }
        if (nextRow_ == rows_.size()) stage_ = Stage::Tail;
        return;
    }
    case Stage::Tail:
        out += tail_;
        release();
        return;
    case Stage::Done:
        return;
    }
}

void QueryAnswerText::release() {
    std::vector<interface::DatabaseQueryRecord>().swap(rows_);
    std::string().swap(head_);
    std::string().swap(tail_);
    stage_ = Stage::Done;
}

}  // namespace quor::core::component

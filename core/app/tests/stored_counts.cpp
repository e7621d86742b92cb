// quor_stored_counts: what a stopped core's data files hold, for the soak script. Opens the
// database folder given (the core must not run: every column starts inactive and its memory ring
// empty, so only the data files are read) and prints, for each stored column whose engine name
// begins with the prefix given, one line "<engine name> <values> <breaks> <first> <last>": the
// number of values, how many times a value does not follow the one before by the column's step
// (the difference of its first two values), and its first and last value. A column of numbers
// written without a loss shows 0 breaks. Only int64 and double columns are read so; a string
// column gives one line "<engine name> = <text> <values>" per text it holds (an Event Trigger's
// rows by the column that fired them). With
// QUOR_SHOW_BREAKS set in the environment, each break is printed too ("  break at <time stamp>:
// <value before> <stamp before> -> <value>"), to place a loss in time.
//
// Usage: quor_stored_counts <database folder> [prefix]
#include <sd.h>
#include <sdts_col.h>
#include <sdts_db.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "database.h"
#include "database_corvanta.h"

namespace db = quor::core::db;

namespace {

double numberOf(const db::QueryRecordData& value) {
    if (value.dataType == db::DataType::Int64) {
        int64_t n;
        std::memcpy(&n, value.bytes.data(), sizeof n);
        return static_cast<double>(n);
    }
    double x;
    std::memcpy(&x, value.bytes.data(), sizeof x);
    return x;
}

// Every value of the column, oldest first, handed to each; false (said) when the column cannot
// be activated.
template <typename Each>
bool readAll(db::Corvanta& database, const std::string& name, Each each) {
    if (sdts_activate_col(database.engineHandle(), name.c_str(), 1) != 0) {
        std::printf("%s cannot be activated: %d\n", name.c_str(), sd_get_err());
        return false;
    }
    db::QueryExecuter executer = database.makeQueryExecuter("SELECT \"" + name + "\" FROM cvdb", "nanosecond", 0);
    executer.execute();
    db::QueryRecord row;
    while (executer.read(row)) each(row);
    return true;
}

void count(db::Corvanta& database, const std::string& name) {
    uint64_t values = 0, breaks = 0;
    double first = 0, previous = 0, step = 0;
    uint64_t previousStamp = 0;
    const bool show = std::getenv("QUOR_SHOW_BREAKS") != nullptr;
    const bool read = readAll(database, name, [&](const db::QueryRecord& row) {
        if (row.data.empty() || row.data[0].null || row.data[0].bytes.size() < 8) return;
        double x = numberOf(row.data[0]);
        if (values == 0) first = x;
        if (values == 1) step = x - previous;
        if (values > 1 && std::fabs(x - previous - step) > 1e-6) {
            ++breaks;
            if (show)
                std::printf("  break at %llu: %.6f %llu -> %.6f\n", static_cast<unsigned long long>(row.timestamp),
                            previous, static_cast<unsigned long long>(previousStamp), x);
        }
        previous = x;
        previousStamp = row.timestamp;
        ++values;
    });
    if (!read) return;
    std::printf("%s %llu %llu %.6f %.6f\n", name.c_str(), static_cast<unsigned long long>(values),
                static_cast<unsigned long long>(breaks), first, previous);
}

void countTexts(db::Corvanta& database, const std::string& name) {
    std::map<std::string, uint64_t> texts;
    readAll(database, name, [&](const db::QueryRecord& row) {
        if (row.data.empty() || row.data[0].null) return;
        const auto* bytes = reinterpret_cast<const char*>(row.data[0].bytes.data());
        ++texts[std::string(bytes, strnlen(bytes, row.data[0].bytes.size()))];
    });
    for (const auto& [text, values] : texts)
        std::printf("%s = %s %llu\n", name.c_str(), text.c_str(), static_cast<unsigned long long>(values));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <database folder> [prefix]\n", argv[0]);
        return 2;
    }
    const std::string prefix = argc == 3 ? argv[2] : "";
    try {
        db::Database engine = db::init("");
        std::shared_ptr<db::Corvanta> database = db::openCorvanta(argv[1], std::string(argv[1]) + "/../filetypedata", "");
        std::vector<std::string> names, textNames;
        sdtsdbinfo_t* info = sdts_get_db_info(database->engineHandle());
        for (int32_t i = 0; info != nullptr && i < info->col_cnt; ++i) {
            const sdtscolinfo_t* column = info->cols[i];
            if (column == nullptr || column->wrda == 0) continue;
            std::string name = static_cast<const char*>(column->column);
            const bool numbers =
                std::strcmp(column->dtype_db, "int64") == 0 || std::strcmp(column->dtype_db, "double") == 0;
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            if (numbers) names.push_back(name);
            if (std::strcmp(column->dtype_db, "string") == 0) textNames.push_back(name);
        }
        sdts_free_db_info(info);
        for (const std::string& name : names) count(*database, name);
        for (const std::string& name : textNames) countTexts(*database, name);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

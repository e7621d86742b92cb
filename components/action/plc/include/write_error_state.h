// Which failures the write loop has already put into the status, so that each is reported once
// per key until the same write succeeds again. One run of the loop owns one.
//
//   key                                  holds                           emptied
//   "<source>:<data name>-<register i>"  error keys of that write        when that write succeeds
//   "/:network_key:/"                    "network.<operation>"           never (once per run)
//
// The status record may be cleared only while no key holds a reported failure.
//
// Values refused as outside their register's range are no such failure: each one is counted, by
// write register, for the whole run, and shown in the status as the register's address text,
// the last refused value and the count (PLC_WRITE_STATUS_VALUE_OUT_OF_RANGE). Nor is a trigger
// of a "component" register whose column is not in the in-port: counted by register while the
// column is missing and shown with the column's names (PLC_WRITE_STATUS_WRITE_COLUMN_MISSING),
// forgotten when the column is there again; the run's total is kept for the log's closing line.
// Every other trigger that wrote nothing is counted for the run by why: its write failed (the
// failure itself is reported once per key as above; a failure that ends a value's processing
// counts the value's later registers too), or the instance stopped first (the values still
// queued, and the ones stored up to the stop that the loop had not read yet). So the write count
// and the counts of the run add up to every trigger (a value matching a register).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace corvantaquor::component::standard::action::commons::plc {

class WriteErrorState {
public:
    static constexpr const char* NETWORK_KEY = "/:network_key:/";

    WriteErrorState() { sets_[NETWORK_KEY]; }

    // "<source>:<data name>-<index>"; the key is remembered with no failure when it is new.
    std::string examine(const std::string& source, const std::string& data_name, int index) {
        std::string key = source + ":" + data_name + "-" + std::to_string(index);
        sets_[key];
        return key;
    }
    // True the first time error_key is seen under key since it was last emptied: report it then.
    bool first_report(const std::string& key, const std::string& error_key) {
        return sets_[key].insert(error_key).second;
    }
    // The write of key went through: its failures are over. The network key is never emptied.
    void succeeded(const std::string& key) {
        if (key == NETWORK_KEY) return;
        auto found = sets_.find(key);
        if (found != sets_.end()) found->second.clear();
    }
    bool all_clear() const {
        for (const auto& entry : sets_)
            if (!entry.second.empty()) return false;
        return true;
    }

    struct RangeRefusals {
        std::string address_text;
        std::string last_value;
        uint64_t count = 0;
    };
    // One more value refused for write register `index`; the count of its refusals so far.
    uint64_t refused(int index, const std::string& address_text, const std::string& value) {
        RangeRefusals& r = refusals_[index];
        r.address_text = address_text;
        r.last_value = value;
        return ++r.count;
    }
    // By register index, in index order.
    const std::map<int, RangeRefusals>& refusals() const { return refusals_; }

    struct MissingColumn {
        std::string address_text;
        std::string component;
        std::string data_name;
        uint64_t count = 0;  // triggers since the column went missing
    };
    // One more trigger of register `index` without its column; the count since it went missing.
    uint64_t column_missing(int index, const std::string& address_text, const std::string& component,
                            const std::string& data_name) {
        MissingColumn& m = missing_[index];
        m.address_text = address_text;
        m.component = component;
        m.data_name = data_name;
        MissingColumn& run = missing_in_run_[index];
        run.address_text = address_text;
        run.component = component;
        run.data_name = data_name;
        ++run.count;
        return ++m.count;
    }
    // Register `index` found its column: no longer shown.
    void column_found(int index) { missing_.erase(index); }
    // The registers whose column is missing now, in index order.
    const std::map<int, MissingColumn>& missing_columns() const { return missing_; }
    // Triggers without their column in the whole run, by register (count: the run's total).
    const std::map<int, MissingColumn>& missing_in_run() const { return missing_in_run_; }

    static constexpr const char* STOPPED = "the instance stopped";
    static constexpr const char* FAILED = "the write failed";
    // One more trigger that wrote nothing for `why` (STOPPED or FAILED); the count in the run.
    uint64_t not_written(const char* why) { return ++not_written_[why]; }
    uint64_t not_written_count(const char* why) const {
        const auto found = not_written_.find(why);
        return found == not_written_.end() ? 0 : found->second;
    }
    // Trigger values its sources stored behind the reader's position (later than the in-port's
    // delay), never read: the reader's count in the run, set as it tells it.
    static constexpr const char* PASSED_OVER = "stored behind the reader";
    void set_passed_over(uint64_t count) {
        if (count != 0) not_written_[PASSED_OVER] = count;
    }
    // By why, in text order.
    const std::map<std::string, uint64_t>& not_written() const { return not_written_; }

private:
    std::map<std::string, std::set<std::string>> sets_;
    std::map<int, RangeRefusals> refusals_;
    std::map<int, MissingColumn> missing_;
    std::map<int, MissingColumn> missing_in_run_;
    std::map<std::string, uint64_t> not_written_;
};

}  // namespace corvantaquor::component::standard::action::commons::plc

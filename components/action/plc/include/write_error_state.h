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
// the last refused value and the count (PLC_WRITE_STATUS_VALUE_OUT_OF_RANGE).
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

private:
    std::map<std::string, std::set<std::string>> sets_;
    std::map<int, RangeRefusals> refusals_;
};

}  // namespace corvantaquor::component::standard::action::commons::plc

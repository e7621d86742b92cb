// Which failures the write loop has already put into the status, so that each is reported once
// per key until the same write succeeds again. One run of the loop owns one.
//
//   key                                  holds                           emptied
//   "<source>:<data name>-<register i>"  error keys of that write        when that write succeeds
//   "/:network_key:/"                    "network.<operation>"           never (once per run)
//
// The status record may be cleared only while no key holds a reported failure.
#pragma once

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

private:
    std::map<std::string, std::set<std::string>> sets_;
};

}  // namespace corvantaquor::component::standard::action::commons::plc

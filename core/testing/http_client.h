// Real HTTP clients for the interface tests, each run as a child process that the test waits
// for by its process id: curl for single requests (raw paths with --path-as-is, any method,
// large bodies from files) and Python's http.client for several requests on one connection.
#pragma once

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace quor::core::interface::testing {

struct HttpAnswer {
    int status = 0;  // 0: no answer could be read
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    int clientStatus = -1;  // curl's exit status

    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
    std::size_t headerCount(const std::string& lowerName) const { return headers.count(lowerName); }
};

// Parses what "curl -i" prints; interim 1xx answers are skipped.
inline HttpAnswer parseCurlOutput(const std::string& text) {
    HttpAnswer answer;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = text.find("\r\n\r\n", at);
        if (text.compare(at, 5, "HTTP/") != 0 || end == std::string::npos) return answer;
        std::istringstream head(text.substr(at, end - at));
        std::string line;
        std::getline(head, line);
        answer.status = std::stoi(line.substr(line.find(' ') + 1, 3));
        at = end + 4;
        if (answer.status >= 200) {
            while (std::getline(head, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::size_t colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::size_t value = line.find_first_not_of(' ', colon + 1);
                answer.headers.emplace(name, value == std::string::npos ? "" : line.substr(value));
            }
            answer.body = text.substr(at);
            return answer;
        }
    }
}

// curl -s -i with the arguments (the URL among them).
inline HttpAnswer curl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-s", "-i", "--max-time", "60"});
    fw::ChildResult result = fw::runChild("/usr/bin/curl", arguments);
    HttpAnswer answer = parseCurlOutput(result.output);
    answer.clientStatus = result.status;
    return answer;
}

// python3 -c script with the arguments; its standard output.
inline std::string python(const std::string& script, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"-c", script};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return fw::runChild("/usr/bin/python3", all).output;
}

inline std::string urlOf(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace quor::core::interface::testing

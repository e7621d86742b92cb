// Real HTTP clients for the interface tests, each run as a child process that the test waits
// for by its process id: curl for single requests (raw paths with --path-as-is, any method,
// large bodies from files) and Python's http.client for several requests on one connection.
// Besides them, `ask`: one request from the test process itself, for probes whose time a test
// bounds.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "socket_clients.h"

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

// curl -s -i with the arguments (the URL among them). Its limit guards against a hang alone: a
// start of ten thousand registers took past 60 s beside a busy loop on every core; it stays
// below a test case's time-out, so that a request that hangs fails its own check.
inline HttpAnswer curl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-s", "-i", "--max-time", "240"});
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

// The chunks of a chunked body joined; from the first piece that is not a whole chunk on, the
// text as it came.
inline std::string joinedChunks(const std::string& body) {
    std::string joined;
    std::size_t at = 0;
    for (;;) {
        const std::size_t lineEnd = body.find("\r\n", at);
        if (lineEnd == std::string::npos) break;
        std::size_t size = 0;
        try {
            size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
        } catch (const std::exception&) {
            break;
        }
        if (size == 0) return joined;
        if (body.size() < lineEnd + 2 + size + 2) break;
        joined.append(body, lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
    return joined + body.substr(at);
}

// A request that asks the server to close the connection after its answer; a body goes with its
// length and the JSON content type.
inline std::string requestText(const std::string& method, const std::string& path,
                               const std::optional<std::string>& body = std::nullopt) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body) return text + "\r\n";
    return text + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n" +
           *body;
}

// An answer as a server sent it, read to where it closed the connection (with "<still open>"
// appended when it did not, as readUntilClosed has it): clientStatus 0 when it closed, -1 when not.
inline HttpAnswer answerOfText(const std::string& sent) {
    const std::string stillOpen = "<still open>";
    const bool closed = sent.size() < stillOpen.size() ||
                        sent.compare(sent.size() - stillOpen.size(), stillOpen.size(), stillOpen) != 0;
    HttpAnswer answer = parseCurlOutput(closed ? sent : sent.substr(0, sent.size() - stillOpen.size()));
    if (answer.header("transfer-encoding") == "chunked") answer.body = joinedChunks(answer.body);
    answer.clientStatus = closed ? 0 : -1;
    return answer;
}

// One request from this process on a new connection to 127.0.0.1, its answer read until the
// server closes the connection or `within` has passed. A probe whose time a test bounds asks
// this way: its time is the server's alone, where a curl process adds its own start, which a
// busy machine stretches past half a second. From: as connectLoopback's.
inline HttpAnswer ask(int port, const std::string& method, const std::string& path,
                      const std::optional<std::string>& body = std::nullopt, uint32_t from = 0,
                      std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const int fd = connectLoopback(port, 0, from);
    if (fd < 0) return HttpAnswer{};
    HttpAnswer answer;
    if (sendAll(fd, requestText(method, path, body))) answer = answerOfText(readUntilClosed(fd, within));
    close(fd);
    return answer;
}

inline std::string urlOf(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace quor::core::interface::testing

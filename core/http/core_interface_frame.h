// The frame every route of the HTTP control interface shares: JSON answers, the API error body,
// the exception handler, the error handler, the access logger and the request preparation.
//
// The HTTP library runs all of these on its worker threads and calls std::terminate when one
// of them lets an exception out, so each catches everything; a failure while an answer is
// built falls back to a smaller answer, and one while an access line is written loses only
// that line.
//
// API error body (keys in ascending order, pretty-printed like every answer):
//   "code"          unsigned   the error's 32-bit catalogue code
//   "codeHex"       text       toHex(code), e.g. "0x04000001"
//   "db_error_no"   signed     the engine's error number; only when not 0
//   "extendedInfo"  any        only when the exception carries a non-null value
//   "message"       text       the exception's text (the catalogue message)
//   "parameters"    [text]     the extra arguments in order; [] when there are none
//   "sys_error_no"  signed     the system error number; only when not 0
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quor_exception.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace quor::core::interface {

// "0x" and the value in lower-case hexadecimal, at least 8 digits (wider values are not cut).
template <std::unsigned_integral T>
std::string toHex(T value) {
    char digits[2 * sizeof(unsigned long long) + 1];
    std::snprintf(digits, sizeof digits, "%08llx", static_cast<unsigned long long>(value));
    return std::string("0x") + digits;
}

// An answer's text: indent 2, keys in ascending order, non-ASCII as UTF-8, invalid UTF-8
// replaced by U+FFFD.
std::string dumpAnswer(const nlohmann::json& value);

// Sets the status and the JSON text as the body, content type "application/json".
void setJsonAnswer(httplib::Response& response, int status, const nlohmann::json& value);
// The same with a text dumpAnswer made before, shared by the answers that hold it: the body is
// written from the text itself in one piece, never copied into the answer (a 6.8 MB listing
// copied for each of 597 readers took most of the processor for 9 s). The access line shows
// no body for it.
void setJsonAnswerText(httplib::Response& response, int status, std::shared_ptr<const std::string> text);

// The API error body of a core exception, with the extended information of an API error.
nlohmann::json makeApiErrorBody(const QuorException& error);

// The exception handler: answers the exception by its kind (API error: its own status; other
// core exception: 500; JSON library error: 400, error 142 with the library's text; other
// standard exception: 500, error 131 with its text; anything else: 500, error 131).
void answerException(const httplib::Request& request, httplib::Response& response,
                     std::exception_ptr error) noexcept;

// Runs a route handler; whatever it throws is answered by answerException instead of reaching
// the library.
template <typename Handler>
void runGuarded(const httplib::Request& request, httplib::Response& response, Handler&& handler) noexcept {
    try {
        handler();
    } catch (...) {
        answerException(request, response, std::current_exception());
    }
}

// The error handler: a failure status (400 and above) without a body gets the body of error
// 129 "invalid url"; the status stays the one the library or the handler chose.
void answerWithoutBody(const httplib::Request& request, httplib::Response& response) noexcept;

// The text with every line break, and the white space after it, removed: the access line's
// "\n\s*" squeeze as one pass without a regular expression (bodies reach 16 MiB).
std::string squeezeLineBreaks(std::string_view text);

// The most of each body an access line shows: a 16 MiB upload must not become a log line
// past the rotation size.
inline constexpr std::size_t ACCESS_LINE_BODY_LIMIT = 1024;

// Text from a client made safe for one log line: bytes outside printable UTF-8 (control
// characters, DEL, C1 controls, bytes of no well-formed sequence) written as "\xHH".
std::string escapeForLogLine(std::string_view text);

// A body as its access line shows it: squeezed (squeezeLineBreaks) and escaped
// (escapeForLogLine), at most ACCESS_LINE_BODY_LIMIT bytes of that, cut at a character; a body
// cut short ends in "...(<n> bytes)" with its full size as received.
std::string accessLineBody(std::string_view body);

// "<address>:<port> <method>[<target>] <request body> ==> <status> <response body> ", the
// bodies as accessLineBody writes them, method and target escaped.
std::string composeAccessLine(const httplib::Request& request, const httplib::Response& response);

// The logger: one INFO line per answered request except "/ping".
void writeAccessLine(const httplib::Request& request, const httplib::Response& response) noexcept;

// After a request whose body or answer reached TRIM_AFTER_BYTES, the free memory of every
// arena goes back to the system (trimFreeMemory: one trim at a time, process-wide), once the
// library freed the request and its answer: the connection hub does it (giveBackAfterBytes).
// The handler's parsed body, records and answer values were freed by then, but as many small
// blocks, which the serving thread's arena keeps for reuse: about 100 MB after one request of
// 130,000 expressions, and the memory of each large answer, kept by each thread that served one.
inline constexpr std::size_t TRIM_AFTER_BYTES = 1024 * 1024;

// Prepares a request, before routing, for its body to be read whole as it came and its answer
// to be sent whole: Content-Type removed (the library would read a form body into parameters
// and keep a multipart one out of the body), the ranges the library parsed cleared (it would
// cut a JSON answer to them under a 200), and "Content-Length: 0" added to a PUT, POST, PATCH
// or DELETE that states neither a length nor a transfer coding (the library would read it until
// its read time-out). Every server of ours that reads JSON bodies calls it from its pre-routing
// handler, inside a catch of everything (it may throw std::bad_alloc).
void prepareRequestBody(httplib::Request& request);

// Installs on the server what every route needs besides its handler: the request preparation
// (Accept-Encoding removed, so that answers and access lines stay uncompressed text; then
// prepareRequestBody), the access logger and the memory give-back after it, the error handler
// and the exception handler.
void installFrameHandlers(httplib::Server& server);

}  // namespace quor::core::interface

#include "core_interface_frame.h"

#include <httplib.h>

#include "core_interface_exception.h"
#include "echo_text.h"
#include "logging.h"
#include "utf8_sequence.h"

namespace quor::core::interface {

namespace {

const std::string JSON_CONTENT_TYPE = "application/json";
const std::string ACCEPT_ENCODING = "Accept-Encoding";
const std::string CONTENT_TYPE = "Content-Type";

// The answer when even building an error answer failed (memory exhausted, say): error 131
// without parameters, as dumpAnswer writes it.
constexpr const char* LAST_RESORT_BODY =
    "{\n  \"code\": 67108867,\n  \"codeHex\": \"0x04000003\",\n  \"message\": \"unknown error\",\n"
    "  \"parameters\": []\n}";

// The white space of ECMAScript's \s in the C locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The text one character of text[0...] takes in a log line, and how many bytes it spans.
std::size_t appendLogCharacter(std::string_view text, std::string& out) {
    static const char HEX[] = "0123456789abcdef";
    auto escape = [&](unsigned char byte) {
        out += "\\x";
        out += HEX[byte >> 4];
        out += HEX[byte & 0xf];
    };
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = utf8SequenceLength(text);
    if (length == 1 && lead >= 0x20 && lead != 0x7f) {
        out += text[0];
        return 1;
    }
    // C1 controls (U+0080..U+009F) steer terminals as their 8-bit forms do.
    const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
    if (length <= 1 || c1) {
        escape(lead);
        return 1;
    }
    out.append(text.substr(0, length));
    return length;
}

}  // namespace

std::string dumpAnswer(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void setJsonAnswer(httplib::Response& response, int status, const nlohmann::json& value) {
    response.status = status;
    response.set_content(dumpAnswer(value), JSON_CONTENT_TYPE);
}

void setJsonAnswerText(httplib::Response& response, int status, std::shared_ptr<const std::string> text) {
    response.status = status;
    if (text->empty()) {  // a provider of no bytes would be taken for a chunked one
        response.set_content(std::string(), JSON_CONTENT_TYPE);
        return;
    }
    const std::size_t length = text->size();
    response.set_content_provider(length, JSON_CONTENT_TYPE,
                                  [text = std::move(text)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      return sink.write(text->data() + offset, text->size() - offset);
                                  });
}

nlohmann::json makeApiErrorBody(const QuorException& error) {
    // Parameters carry what a client sent (a value at fault, the JSON library's text with the
    // token it stopped in), which may be most of a 16 MiB body.
    nlohmann::json parameters = nlohmann::json::array();
    for (const std::string& argument : error.getArgs()) parameters.push_back(cutForEcho(argument));
    nlohmann::json body = {
        {"code", error.getCode()},
        {"codeHex", toHex(error.getCode())},
        {"message", error.what()},
        {"parameters", std::move(parameters)},
    };
    if (error.getSysErrno() != 0) body["sys_error_no"] = error.getSysErrno();
    if (error.getDbErrno() != 0) body["db_error_no"] = error.getDbErrno();
    if (const auto* api = dynamic_cast<const CoreInterfaceException*>(&error); api && !api->getExtendedInfo().is_null())
        body["extendedInfo"] = api->getExtendedInfo();
    return body;
}

void answerException(const httplib::Request&, httplib::Response& response, std::exception_ptr error) noexcept {
    try {
        writeLog(Level::INFO, "set_exception_handler()");
        int status = 500;
        nlohmann::json body;
        try {
            if (error) std::rethrow_exception(error);
            throw 0;  // no exception at all: answered as an unknown one
        } catch (const CoreInterfaceException& e) {
            writeLog(Level::INFO, "set_exception_handler() CoreInterfaceException");
            status = e.getHttpStatus();
            body = makeApiErrorBody(e);
        } catch (const QuorException& e) {
            writeLog(Level::INFO, "set_exception_handler() QuorException");
            body = makeApiErrorBody(e);
        } catch (const nlohmann::json::exception& e) {
            const std::string text = cutForEcho(e.what());
            writeLog(Level::INFO, "set_exception_handler() json::exception: %s", text.c_str());
            status = 400;
            body = makeApiErrorBody(QuorException(ErrorId::API_JSON_PARSE_ERROR, e.what()));
        } catch (const std::exception& e) {
            const std::string text = cutForEcho(e.what());
            writeLog(Level::INFO, "set_exception_handler() std::exception: %s", text.c_str());
            writeLog(Level::ERROR, "std::exception: %s", text.c_str());
            body = makeApiErrorBody(QuorException(ErrorId::API_UNKNOWN_ERROR, e.what()));
        } catch (...) {
            writeLog(Level::INFO, "set_exception_handler() ...");
            body = makeApiErrorBody(QuorException(ErrorId::API_UNKNOWN_ERROR));
        }
        setJsonAnswer(response, status, body);
    } catch (...) {
        response.status = 500;
        try {
            response.set_content(LAST_RESORT_BODY, JSON_CONTENT_TYPE);
        } catch (...) {
        }
    }
}

void answerWithoutBody(const httplib::Request&, httplib::Response& response) noexcept {
    // Answers built by a handler, the exception handler or a content provider keep their body.
    if (!response.body.empty() || response.content_provider_) return;
    try {
        setJsonAnswer(response, response.status, makeApiErrorBody(QuorException(ErrorId::API_INVALID_URL)));
    } catch (...) {
    }
}

std::string squeezeLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\n') {
            out += text[i++];
            continue;
        }
        ++i;
        while (i < text.size() && isSpace(text[i])) ++i;
    }
    return out;
}

std::string escapeForLogLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) i += appendLogCharacter(text.substr(i), out);
    return out;
}

std::string accessLineBody(std::string_view body) {
    // One pass that squeezes and escapes, and stops at the limit: a large body is never copied.
    std::string out;
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] == '\n') {
            ++i;
            while (i < body.size() && isSpace(body[i])) ++i;
            continue;
        }
        const std::size_t before = out.size();
        const std::size_t taken = appendLogCharacter(body.substr(i), out);
        if (out.size() > ACCESS_LINE_BODY_LIMIT) {
            out.resize(before);
            break;
        }
        i += taken;
    }
    if (i < body.size()) out += "...(" + std::to_string(body.size()) + " bytes)";
    return out;
}

std::string composeAccessLine(const httplib::Request& request, const httplib::Response& response) {
    std::string line;
    line += request.remote_addr;
    line += ':';
    line += std::to_string(request.remote_port);
    line += ' ';
    line += escapeForLogLine(request.method);
    line += '[';
    line += escapeForLogLine(request.target);
    line += "] ";
    line += accessLineBody(request.body);
    line += " ==> ";
    line += std::to_string(response.status);
    line += ' ';
    line += accessLineBody(response.body);
    line += ' ';
    return line;
}

void writeAccessLine(const httplib::Request& request, const httplib::Response& response) noexcept {
    try {
        if (request.path == "/ping") return;
        // Composed only when the level lets the line through.
        writeLog(Level::INFO, std::function<std::string()>([&] { return composeAccessLine(request, response); }));
    } catch (const std::exception& e) {
        try {
            writeLog(Level::ERROR, e);
        } catch (...) {
        }
    } catch (...) {
    }
}

void prepareRequestBody(httplib::Request& request) {
    // Every body is JSON whatever its content type says, read whole up to the body limit. The
    // library reads a form body (what "curl -d" sends) into query parameters as well and
    // refuses one over 8 KiB with 413, and keeps a multipart body out of the request body
    // altogether; without the header it reads both like any other.
    request.headers.erase(CONTENT_TYPE);
    // The library would cut whatever answer follows to the ranges it parsed and still send it
    // under the handler's 200, so a client keeps a truncated JSON body as a whole one. The
    // control server sets "Range" aside before the library parses it; a server without that
    // (the query server, a bare one in tests) still must not cut answers.
    request.ranges.clear();
    // A body-taking request that announces no body ("curl -X PUT .../start") would be read until
    // the client closes, which a kept-alive client never does: the request then fails after the
    // read time-out. Without either header there is no body.
    if ((request.method == "PUT" || request.method == "POST" || request.method == "PATCH" ||
         request.method == "DELETE") &&
        !request.has_header("Content-Length") && !request.has_header("Transfer-Encoding"))
        request.headers.emplace("Content-Length", "0");
}

void installFrameHandlers(httplib::Server& server) {
    server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
        // The request handed here is the library's own non-const object, seen through a const
        // reference, so changing it is sound.
        try {
            httplib::Request& req = const_cast<httplib::Request&>(request);
            // The library compresses compressible answers for clients that accept it, which
            // would put binary into the access line.
            req.headers.erase(ACCEPT_ENCODING);
            prepareRequestBody(req);
        } catch (...) {
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        writeAccessLine(request, response);
    });
    server.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
        answerWithoutBody(request, response);
    });
    server.set_exception_handler(answerException);
}

}  // namespace quor::core::interface

// Discovery: the loader program run once per candidate, its document read and registered.
#include "component_discovery.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>
#include <system_error>

#include "child_process.h"
#include "component_framework.h"
#include "logging.h"
#include "quor_exception.h"
#include "quor_uuid.h"

namespace quor::core::fw {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An integer member within [low, high]; another number is refused like a member of the wrong
// type, so that a count of 300 or a fraction never becomes something else.
int64_t integerMember(const json& object, const char* key, int64_t low, int64_t high) {
    const json& value = object.at(key);
    bool fits = false;
    int64_t number = 0;
    if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        fits = u <= static_cast<uint64_t>(high);
        number = fits ? static_cast<int64_t>(u) : 0;
    } else if (value.is_number_integer()) {
        number = value.get<int64_t>();
        fits = number >= low && number <= high;
    } else if (!value.is_number()) {
        value.get<int64_t>();  // the library's own type error
    }
    if (!fits)
        throw json::out_of_range::create(
            406, "\"" + std::string(key) + "\" must be an integer from " + std::to_string(low) + " to " + std::to_string(high),
            &value);
    return number;
}

int32_t int32Member(const json& object, const char* key) {
    return static_cast<int32_t>(
        integerMember(object, key, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::vector<std::string> textList(const json& object, const char* key) {
    return object.at(key).get<std::vector<std::string>>();
}

}  // namespace

CompInfo readCompInfo(std::string_view document) {
    json j = json::parse(document);
    CompInfo info;
    info.success = j.at("success").get<bool>();
    if (info.success) {
        const json& base = j.at("base_info");
        info.name = base.at("name").get<std::string>();
        info.id = base.at("id").get<std::string>();
        info.tag = base.at("tag").get<std::string>();
        info.inPortCount = static_cast<uint8_t>(integerMember(base, "inports", 0, 255));
        info.outPortCount = static_cast<uint8_t>(integerMember(base, "outports", 0, 255));
        for (const json& element : base.at("error_types").get_ref<const json::array_t&>()) {
            ErrorType type;
            type.index = int32Member(element, "no");
            type.id = element.at("id").get<std::string>();
            type.parameterNames = textList(element, "parameter_names");
            info.errorTypes.push_back(std::move(type));
        }
    } else {
        const json& reason = j.at("reason");
        info.errorId = int32Member(reason, "id");
        info.message = reason.at("message").get<std::string>();
        info.details = textList(reason, "details");
    }
    return info;
}

void ComponentFramework::loadComponents(const std::string& configPath) {
    for (const fs::path& directory : soDirectories_) loadSoComponents(directory, configPath);
    for (const char* package : SCRIPTED_COMPONENT_PACKAGES) loadPythonComponents(package, configPath);
}

void ComponentFramework::loadSoComponents(const fs::path& directory, const std::string& configPath) {
    auto skipped = [&] { writeLog(Level::INFO, "Loading directory `%s` skipped.", directory.c_str()); };
    std::error_code ec;
    fs::directory_iterator entries(directory, ec);
    if (ec) return skipped();
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) return skipped();
        const fs::directory_entry& entry = *entries;
        fs::file_status status = entry.status(ec);
        if (ec) {
            // Gone since the listing, or a link to nothing: passed over.
            if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
                ec.clear();
                continue;
            }
            return skipped();
        }
        // extension() of ".so" alone is empty: a dot that begins the name starts no extension.
        if (!fs::is_regular_file(status) || entry.path().filename().extension() != ".so") continue;
        writeLog(Level::INFO, "try loading Info : So Component `%s`", entry.path().c_str());
        loadComponentInfo(CompType::Native, entry.path().string(), configPath);
    }
    if (ec) skipped();
}

void ComponentFramework::loadPythonComponents(const std::string& package, const std::string& configPath) {
    std::vector<std::string> modules;
    try {
        modules = python_.listSubmodules(package);
    } catch (const QuorException& e) {
        writeLog(Level::ERROR, e);
        return;
    }
    for (const std::string& module : modules) {
        writeLog(Level::INFO, "try loading Info : Python Component `%s`", module.c_str());
        loadComponentInfo(CompType::Python, module, configPath);
    }
}

void ComponentFramework::loadComponentInfo(CompType type, const std::string& target, const std::string& configPath) {
    ChildResult child;
    try {
        // No shell: each name reaches the loader as one argument, whatever characters it holds.
        child = runChild(loaderPath_, {"-c", configPath, type == CompType::Native ? "so" : "python", target});
    } catch (const std::exception&) {
        writeLog(Level::ERROR, "loadComponentInfo error : popen failed");
        return;
    }
    // The exit status is not looked at: the document alone says what happened. Only a loader
    // that never ran (127 and not a byte) is named, since every candidate's own line would
    // merely say that nothing could be parsed.
    if (child.status == 127 && child.output.empty() && !loaderFailureReported_) {
        loaderFailureReported_ = true;
        if (child.startError != 0)
            writeLog(Level::ERROR, "component loader `%s` is missing or not executable: %s", loaderPath_.c_str(),
                     std::strerror(child.startError));
        else
            writeLog(Level::ERROR, "component loader `%s` could not be run: exit status 127", loaderPath_.c_str());
    }
    try {
        CompInfo read = readCompInfo(child.output);
        if (!read.success) {
            // The details follow the message as further ":"-separated arguments of the line.
            std::string text = read.message;
            for (const std::string& detail : read.details) text += ":" + detail;
            throw QuorException(ErrorId::FW_LOADING_COMPONENT_BASE_FAILED, read.errorId, text);
        }
        auto info = std::make_unique<ComponentInfo>();
        info->id = BaseId(utils::QuorUuid(read.id));
        info->name = std::move(read.name);
        info->tag = std::move(read.tag);
        info->inPortCount = read.inPortCount;
        info->outPortCount = read.outPortCount;
        for (ErrorType& error : read.errorTypes)
            info->errorTypes.push_back({error.index, std::move(error.id), std::move(error.parameterNames)});
        info->type = type;
        info->target = target;
        addComponentInfo(std::move(info));
    } catch (const QuorException& e) {
        writeLog(Level::ERROR, e);
    } catch (const json::exception& e) {
        writeLog(Level::ERROR, QuorException(ErrorId::FW_LOADING_COMPONENT_BASE_FAILED_JSON_PARSING, e.what()));
    } catch (...) {
        writeLog(Level::ERROR, QuorException(ErrorId::FW_LOADING_COMPONENT_BASE_FAILED_UNKNOWN_EXCEPTION));
    }
}

}  // namespace quor::core::fw

/*
 * Turns a command line into one JSON document on standard output and a return value. run checks
 * the arguments, reads the configuration and has loadType build the type, whose description is
 * copied into a ComponentInfo. The JSON library picks up the to_json overloads to shape the
 * members, and render makes the text. Failures noticed in run, and the standard and Quor
 * exceptions it catches, go through fail, so each return of run follows exactly one printed
 * document.
 */
#include "quor_coreloader.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "component_base_c.h"
#include "component_base_py.h"
#include "configuration.h"
#include "lib_python_context.h"
#include "logging.h"

namespace quor::coreloader {

namespace {

using nlohmann::json;
using core::ErrorId;

std::string render(const json& document) {
    // Objects keep their members in key order; bytes that are not UTF-8 become U+FFFD.
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

void print(const std::string& document) {
    std::fwrite(document.data(), 1, document.size(), stdout);
    std::fflush(stdout);
}

// The caller's shell sees -1 as 255, because only the low eight bits of an exit status are passed
// on.
int fail(const ComponentLoadError& error) {
    print(failureDocument(error));
    return -1;
}

// Kinds are compared exactly, so "SO" is refused. Only the python kind starts an interpreter. The
// result holds plain strings and numbers, so it outlives the loaded type and the interpreter.
ComponentInfo loadType(const std::string& kind, const std::string& target, const core::Configuration& config) {
    if (kind == "so") return ComponentInfo::from(core::fw::ComponentBaseC(target));
    if (kind != "python") throw core::QuorException(ErrorId::TOOL_WRONG_COMPONENT_TYPE);
    core::fw::LibPythonContext python;
    // Both calls insert at 0, so the later one puts the configured paths ahead of the installed
    // package.
    python.insertModulePath(0, {INSTALLED_BASE_PACKAGE});
    python.insertModulePath(0, config.componentPythonPaths);
    // The type goes before the interpreter does.
    return ComponentInfo::from(core::fw::ComponentBasePy(target));
}

}  // namespace

void to_json(json& j, const ComponentErrorType& type) {
    j = json{{"id", type.id}, {"no", type.index}, {"parameter_names", type.parameterNames}};
}

ComponentInfo ComponentInfo::from(const core::fw::ComponentBase& type) {
    ComponentInfo info;
    info.id = type.id.toString();
    info.name = type.name;
    info.tag = type.tag;
    info.inPortCount = type.inPortCount;
    info.outPortCount = type.outPortCount;
    for (const core::fw::ComponentErrorType& error : type.errorTypes)
        info.errorTypes.push_back({error.index, error.id, error.parameterNames});
    return info;
}

void to_json(json& j, const ComponentInfo& info) {
    // error_types starts as an explicit array so that a type without errors prints [] and not
    // null.
    j = json{{"error_types", json::array()}, {"id", info.id},          {"inports", info.inPortCount},
             {"name", info.name},            {"outports", info.outPortCount}, {"tag", info.tag}};
    for (const ComponentErrorType& type : info.errorTypes) j["error_types"].push_back(type);
}

void to_json(json& j, const ComponentLoadError& error) {
    j = json{{"details", error.details}, {"id", error.id}, {"message", error.message}};
}

std::string successDocument(const ComponentInfo& info) {
    return render(json{{"base_info", info}, {"success", true}});
}

std::string failureDocument(const ComponentLoadError& error) {
    return render(json{{"reason", error}, {"success", false}});
}

int run(int argc, char** argv) {
    std::string configPath = DEFAULT_CONFIGURATION_PATH;
    const int count = argc - 1;
    if (count < 2 || count > 4) return fail(ComponentLoadError::of(ErrorId::TOOL_WRONG_NUMBER_ARGUMENTS));
    // getopt keeps its position in this global; 1 starts the scan at the first argument.
    optind = 1;
    for (int option; (option = getopt(argc, argv, "c:")) != -1;) {
        // getopt answers '?' both for an unknown option and for a -c without a value, so both end
        // here.
        if (option != 'c') return fail(ComponentLoadError::of(ErrorId::TOOL_UNKNOWN_OPTION_ARGUMENT));
        // -c and its path leave room for the kind and the target only among four arguments.
        if (count != 4) return fail(ComponentLoadError::of(ErrorId::TOOL_WRONG_NUMBER_ARGUMENTS));
        configPath = optarg;
    }
    // With "-c a -c b" the count is four, but the options use up everything: optind is 5, equal to
    // argc, and no kind is left.
    if (optind >= argc) return fail(ComponentLoadError::of(ErrorId::TOOL_WRONG_NUMBER_ARGUMENTS));
    const std::string kind = argv[optind];
    const std::string target = optind + 1 < argc ? argv[optind + 1] : "";

    std::optional<ComponentInfo> info;
    try {
        // Loading comes before the kind is looked at, so a missing configuration is reported even
        // when the kind is wrong too.
        core::Configuration config = core::Configuration::load(configPath);
        // No directory: nothing the tool or the code it loads logs is written anywhere.
        core::LogWriter::init({}, 0, core::Level::INFO, 0, 0, true);
        info = loadType(kind, target, config);
    } catch (const core::QuorException& e) {
        return fail({static_cast<int32_t>(e.getErrorId()), e.getErrorInfo().message, e.getArgs()});
    } catch (const json::exception& e) {
        // json::exception derives from std::exception, so this handler must stay ahead of the
        // general one.
        return fail(ComponentLoadError::of(ErrorId::API_JSON_PARSE_ERROR, e.what()));
    } catch (const std::exception& e) {
        return fail(ComponentLoadError::of(ErrorId::API_UNKNOWN_ERROR, e.what()));
    }
    print(successDocument(*info));
    return 0;
}

}  // namespace quor::coreloader

// The routes of one instance's port settings: an out-port's pattern settings and an in-port's
// setting, each read and replaced whole.
//
// A PUT reads its body before it looks at the port capture, so a body that does not read is
// refused (400, error 142) whatever the path says. The port capture goes through
// parsePortCapture: digits beyond 32 bits fail in the standard conversion (500, error 131),
// and a port of 256 or more is a port the instance does not have (404, error 135) instead of
// wrapping round to the status port. The operation checks the rest and builds every setting
// before it touches the port, so a refused request leaves the setting as it was.
#include <httplib.h>

#include "core_control.h"
#include "core_interface.h"
#include "core_interface_frame.h"
#include "request_parameters.h"
#include "route_body_readers.h"

namespace quor::core::interface {

namespace {

// {"pattern_settings": [...]}: the answer of both out-port routes.
nlohmann::json patternSettingsAnswer(const std::vector<OutportSetting>& settings) {
    return nlohmann::json{{"pattern_settings", settings}};
}

}  // namespace

// PUT "/components/([-_0-9A-Za-z]+)/outport/(\d+)": the port's whole list replaced; answers
// the list now in force.
void CoreInterface::putOutportSetting(const httplib::Request& request, httplib::Response& response) {
    std::vector<OutportSetting> settings = readOutportSettingsBody(request.body);
    const std::string id = request.matches[1].str();
    uint8_t port = parsePortCapture(request.matches[2].str(), id);
    ApiResult<std::vector<OutportSetting>> result = control_.setOutportSetting(id, port, std::move(settings));
    setJsonAnswer(response, result.status, patternSettingsAnswer(result.payload));
}

// GET "/components/([-_0-9A-Za-z]+)/outport/(\d+)": port 0 is the status port.
void CoreInterface::getOutportSetting(const httplib::Request& request, httplib::Response& response) {
    const std::string id = request.matches[1].str();
    uint8_t port = parsePortCapture(request.matches[2].str(), id);
    ApiResult<std::vector<OutportSetting>> result = control_.getOutportSetting(id, port);
    setJsonAnswer(response, result.status, patternSettingsAnswer(result.payload));
}

// PUT "/components/([-_0-9A-Za-z]+)/inport/(\d+)": answers the setting as the in-port now
// holds it (normalised).
void CoreInterface::putInportSetting(const httplib::Request& request, httplib::Response& response) {
    InPortSetting setting = readInPortSettingBody(request.body);
    const std::string id = request.matches[1].str();
    uint8_t port = parsePortCapture(request.matches[2].str(), id);
    ApiResult<InPortSetting> result = control_.setInportSetting(id, port, std::move(setting));
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// GET "/components/([-_0-9A-Za-z]+)/inport/(\d+)".
void CoreInterface::getInportSetting(const httplib::Request& request, httplib::Response& response) {
    const std::string id = request.matches[1].str();
    uint8_t port = parsePortCapture(request.matches[2].str(), id);
    ApiResult<InPortSetting> result = control_.getInportSetting(id, port);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

}  // namespace quor::core::interface

// The routes of component methods (list an instance's methods, call one) and of expression
// checks (one text or a list of them).
//
// The method handlers call one control-service operation each: listing under its shared lock,
// a call under its exclusive lock for as long as the method runs. The expression handlers take
// no lock and call no operation: each text is compiled on its own, and a text the engine
// refuses is answered "valid": false, never as a failure.
#include <httplib.h>

#include "core_control.h"
#include "core_interface.h"
#include "core_interface_frame.h"
#include "core_interface_exception.h"
#include "expression_check_records.h"
#include "json_body_reader.h"
#include "route_body_readers.h"

namespace quor::core::interface {

// GET "/components/([-_0-9A-Za-z]+)/methods": [{"name"}...] in the type's order.
void CoreInterface::getComponentMethods(const httplib::Request& request, httplib::Response& response) {
    ApiResult<std::vector<ComponentMethod>> result = control_.listComponentMethods(request.matches[1].str());
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// POST "/components/([-_0-9A-Za-z]+)/methods/([^/]+)": the body is required ({} calls the method
// without a parameter). An unknown instance is 404, error 134; an unknown method 404, error 152.
void CoreInterface::postComponentMethod(const httplib::Request& request, httplib::Response& response) {
    ComponentMethodRequest body = readComponentMethodRequestBody(request.body);
    ApiResult<ComponentMethodExecutionResult> result =
        control_.callComponentMethod(request.matches[1].str(), request.matches[2].str(), body);
    // A JSON result is parsed to be written into the answer, which costs what parsing a body
    // would, and writing it costs stack and indentation per level: the body's bounds hold, the
    // nesting refused first as for a body.
    const ComponentMethodExecutionResult& answer = result.payload;
    if (answer.result && answer.resultIsJson) {
        const JsonTextMeasure measure = measureJsonText(*answer.result, JSON_BODY_MAX_DEPTH);
        if (measure.tooDeep())
            throw CoreInterfaceException(500, ErrorId::API_COMPONENT_METHOD_EXECUTION_ERROR, answer.methodName,
                                         "nesting deeper than " + std::to_string(JSON_BODY_MAX_DEPTH) +
                                             " levels in a result");
        if (measure.values > JSON_BODY_MAX_VALUES)
            throw CoreInterfaceException(500, ErrorId::API_COMPONENT_METHOD_EXECUTION_ERROR, answer.methodName,
                                         "more than " + std::to_string(JSON_BODY_MAX_VALUES) + " values in a result");
    }
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// PUT "/misc/expression": one ExpressionCheckResult.
void CoreInterface::putExpression(const httplib::Request& request, httplib::Response& response) {
    std::string text = readExpressionBody(request.body);
    setJsonAnswer(response, 200, nlohmann::json(checkExpression(text)));
}

// PUT "/misc/expressions": one ExpressionCheckResult per text, in the list's order.
void CoreInterface::putExpressions(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json results = nlohmann::json::array();
    for (const std::string& text : readExpressionsBody(request.body)) results.push_back(checkExpression(text));
    setJsonAnswer(response, 200, results);
}

}  // namespace quor::core::interface

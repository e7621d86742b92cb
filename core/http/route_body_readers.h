// The request bodies of the component and flowlink routes, read into the records their
// control-service operations take. Every body goes through the depth-capped parseJsonBody
// first, and a member named twice in one object anywhere in it is refused, 400 with error 142
// naming the member and its place ("member \"port\" named twice in one object at
// source.port"), since the parsed body kept only the last one; a reader then takes the record
// exactly as its JSON reader gives it, so each failure
// is one the interface answers 400: error 142 for a body that is no JSON, nested too deep or of
// the wrong shape (the JSON library's errors), and, for a flowlink end, error 135 for a port
// outside 0..255. No reader converts a number itself; the records' readers and the control
// service check every value.
//
//   route                          body                      record
//   POST "/components/"            {"baseid","name","parameter"}   PostComponentRequest
//   PUT  "/components/<id>"        the same                  PostComponentRequest
//   PUT  "/components/batchstart"  {"ids": [text...]}        list of ids (empty: all)
//   PUT  "/components/batchstop"   the same                  the same
//   POST "/component-inportstatus" the same                  the same
//   POST "/flowlinks/"             FlowlinkInfo              FlowlinkInfo
//   PUT  "/flowlinks/<id>"         FlowlinkInfo              FlowlinkInfo
//   PUT  "/flowlinks/<id>/filter"  [FlowlinkFilterSetting...]     list of filter entries
//   PUT  "/components/<id>/outport/<n>"  {"pattern_settings": [OutportSetting...]}
//                                                            list of pattern settings
//   PUT  "/components/<id>/inport/<n>"   InPortSetting       InPortSetting
//   PUT  "/system/database/parameters"   DataBaseParam       DataBaseParam
//   PATCH "/system/loginfo"        LogInfo                   LogInfo
//   POST "/components/<id>/methods/<name>"  {"parameter"}    ComponentMethodRequest
//   PUT  "/misc/expression"        {"expression": text}      the text
//   PUT  "/misc/expressions"       {"expressions": [text...]}     the texts
//
// The in-port setting's reader also refuses a time it cannot hold or an unknown window type
// with 400, error 143 (the key and the value).
// The keep times and the log settings may also be refused 400 with error 143 by their records'
// readers, for a number their fields cannot hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "component_method_records.h"
#include "flowlink_records.h"
#include "inport_setting_records.h"
#include "json_instance_records.h"
#include "json_serialize_deserialize.h"
#include "system_info_records.h"

namespace quor::core::interface {

// All three keys required; a "parameter" object or array is kept as its compact text. A member
// named twice in one object anywhere in the body is refused, 400 with error 142 naming the
// member and its place, instead of being resolved to the last one; so is one inside a
// "parameter" sent as a text that is JSON (at most PARAMETER_MAX_BYTES of it, else 413, error
// 143), its place under "parameter" as if it had been sent as JSON.
PostComponentRequest readPostComponentRequestBody(std::string_view body);

// The body must be JSON. An object with "ids" gives that array of texts (any other value of
// "ids" is the JSON library's error); every other body (an object without "ids", an array, a
// number, a text) gives the empty list, which the batch operations read as every instance.
std::vector<std::string> readBatchIdsBody(std::string_view body);

// A body that is JSON but no object reads as a flowlink without id and ends.
FlowlinkInfo readFlowlinkInfoBody(std::string_view body);

// The body must be an array of objects (any other entry is the JSON library's type error);
// each entry as FlowlinkFilterSetting reads it.
std::vector<FlowlinkFilterSetting> readFlowlinkFiltersBody(std::string_view body);

// The body must be an object holding "pattern_settings", an array of objects (other members
// are ignored); each entry as OutportSetting reads it, every member optional.
std::vector<OutportSetting> readOutportSettingsBody(std::string_view body);

// The body must be an object holding "column_data"; read into a new setting, so an absent
// "window" leaves the 1 s tumbling window.
InPortSetting readInPortSettingBody(std::string_view body);

// An object with all four keep times; a number outside 32 bits is 400, error 143 (a negative
// one is left to the control service, which refuses it the same way).
DataBaseParam readDataBaseParamBody(std::string_view body);

// Any JSON: what an object gives is taken, every other body reads as no settings at all.
LogInfo readLogInfoBody(std::string_view body);

// Any JSON (an empty body is no JSON); "parameter" as ComponentMethodRequest reads it. A member
// named twice is refused as readPostComponentRequestBody refuses it, in the body and in a
// "parameter" text that is JSON.
ComponentMethodRequest readComponentMethodRequestBody(std::string_view body);

// What one expression check may take. Compiling costs time that grows faster than the text
// (a 1 MiB expression took 1.2 s and 112 MB, one of 64 KiB naming 10,000 variables 0.4 s), and
// each result repeats its text and names: one request of 130,000 short texts built a 16 MB
// answer through 100 MB of intermediate values. The compute collector takes at most 999
// expressions, so a client can check all of one instance's in one request.
inline constexpr std::size_t EXPRESSION_MAX_BYTES = 16 * 1024;
inline constexpr std::size_t EXPRESSIONS_MAX_COUNT = 1000;
inline constexpr std::size_t EXPRESSIONS_MAX_TOTAL_BYTES = 256 * 1024;

// An object whose "expression" is a text of at most EXPRESSION_MAX_BYTES; a longer one is
// CoreInterfaceException 413, error 143 "json value error" with "expression" and the limit.
std::string readExpressionBody(std::string_view body);

// An object whose "expressions" is an array of at most EXPRESSIONS_MAX_COUNT texts, each of at
// most EXPRESSION_MAX_BYTES, EXPRESSIONS_MAX_TOTAL_BYTES together; past a limit: 413, error 143
// with "expressions" and the limit.
std::vector<std::string> readExpressionsBody(std::string_view body);

}  // namespace quor::core::interface

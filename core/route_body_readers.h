// The request bodies of the component and flowlink routes, read into the records their
// control-service operations take. Every body goes through the depth-capped parseJsonBody
// first; a reader then takes the record exactly as its JSON reader gives it, so each failure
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
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "flowlink_records.h"
#include "json_instance_records.h"

namespace quor::core::interface {

// All three keys required; a "parameter" object or array is kept as its compact text.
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

}  // namespace quor::core::interface

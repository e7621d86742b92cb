// Status errors and framework errors of the event components, whose error tables share their
// rows (NO_MEMORY .. UNAVAILABLE_DATA_TYPE, FRAMEWORK_ERROR at 5).
#pragma once

#include <string>

#include "quorframework.h"

namespace corvantaquor::component::standard::event {

inline constexpr int PARAMETER_FORMAT_ERROR_INDEX = 2;
inline constexpr int FRAMEWORK_ERROR_INDEX = 5;
inline constexpr int COMPONENT_DATA_MISMATCH_INDEX = 4;
inline constexpr int UNAVAILABLE_DATA_TYPE_INDEX = 6;

// The error-type table of both components, ended by a null name.
extern const QUOR_ERROR_TYPE EVENT_ERROR_TYPES[];

// Adds error row index with up to two string parameters (null: fewer).
void add_text_error(QUOR_STATUS status, int index, const char* first = nullptr, const char* second = nullptr);

// Reports the calling thread's last API error as FRAMEWORK_ERROR (code, errno, database errno)
// and logs it with message; the caller registers the status where it needs to. Instance thread.
void add_framework_error(QUOR_COMPONENT component, QUOR_STATUS status, const char* message);
// Its two halves: the log line, on the failing thread (the API error is that thread's), giving
// the error; and the status entry.
QUOR_API_ERROR log_framework_error(QUOR_COMPONENT component, const char* message);
// The same for a failure that may repeat for every value (a refused insert): the first of the
// key is logged at once, later ones once a minute with their count.
QUOR_API_ERROR log_repeated_framework_error(QUOR_COMPONENT component, const char* key, const char* message);
void add_framework_error_entry(QUOR_STATUS status, const QUOR_API_ERROR& error);

// Whether a plain in-column of the list carries these names: the window of a table entry whose
// column is no longer listed has been removed by the framework, so its name is free.
bool listed(const QUOR_INCOLUMN_LIST* list, const std::string& source, const std::string& data);

}  // namespace corvantaquor::component::standard::event

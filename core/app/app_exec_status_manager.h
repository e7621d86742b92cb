// The execution-status file: tells outside tools which phase the core is in and since when.
//
// File format (one JSON object, two-space indentation, members in this order, then "\n"):
//
//   key                  JSON type          value
//   "start_timestamp"    unsigned integer   the core's start, ms since 1970-01-01 UTC (truncated)
//   "status"             string             "Initializing" | "Running" | "Finalizing" |
//                                           "Finished" | "Error" (reading also knows
//                                           "Unparsable" and "Unknown")
//   "status_timestamp"   unsigned integer   when the status was set, ms (truncated)
//
// The file is replaced whole on every transition: written as "<name>.tmp" beside it, flushed,
// renamed over it, and the folder flushed. A reader, or the next start after a kill at any
// moment, finds the previous content or the new one, never an empty or half-written file. A
// symbolic link stays; the file it names is replaced. Transitions:
//
//   (construction: reads the previous run's file)
//        |
//        v
//   Initializing --> Running --> Finalizing --> Finished
//        |              |            |
//        +--------------+------------+--> Error   (the file keeps Error)
//
// A shutdown that had to leave a component run behind (its thread would not end within its stop's
// time-out) records Error in place of Finished: that run ended unclean.
//
// A file left at Initializing, Running or Finalizing by a killed run, or one that cannot be
// parsed, becomes the next run's previous record.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quor_time.h"

namespace quor::core {

struct AppExecStatus {
    enum class Status : int32_t {
        Initializing = 0,
        Running = 1,
        Finalizing = 2,
        Finished = 3,
        Error = 4,
        Unparsable = 5,  // only read back: the file could not be parsed
        Unknown = 6,     // only read back: an unknown name, or the file could not be loaded
    };

    // The name of a status; the empty text outside 0 to 6.
    static std::string toString(Status status);
    // Case-insensitive; any other text, "Unknown" included, gives Unknown.
    static Status getStatusFrom(const char* text);

    time::QuorTime startTime;
    Status status = Status::Unknown;
    time::QuorTime statusTime;
};

// Milliseconds in the file, nanoseconds in memory. from_json throws the JSON library's
// exception for a missing member or a wrong type.
void to_json(nlohmann::json& j, const AppExecStatus& status);
void from_json(const nlohmann::json& j, AppExecStatus& status);

// No lock: every transition is made by the core's start-up routine on the main thread.
class AppExecStatusManager {
public:
    // Reads the previous run's file; the file is written first by setInitializing. An empty
    // path reads and writes nothing. A system error other than a missing file throws
    // std::filesystem::filesystem_error.
    explicit AppExecStatusManager(const std::filesystem::path& path);

    // Each sets the status and its time (never the start time) and writes the file; none fails.
    void setInitializing();
    void setRunning();
    void setFinalizing();
    void setFinished();
    void setError();

    // Failures are logged ("storing app_exec_status file '%s' failed."), never thrown.
    void storeCurrStatus();
    void loadPrevStatus();

    std::optional<AppExecStatus> getPrevExecStatus() const { return previous_; }
    const AppExecStatus& getCurrExecStatus() const { return current_; }

private:
    void set(AppExecStatus::Status status);

    std::filesystem::path path_;
    AppExecStatus current_;
    std::optional<AppExecStatus> previous_;
};

}  // namespace quor::core

// Starting and ending the engine once per process.
#pragma once

#include <filesystem>
#include <string>

namespace quor::core::db {

class Database;

// Starts the engine. A non-empty log directory is created (with its parents) and its file
// "detection" becomes the engine's failure-detection log. Called once per process before any
// other operation of this layer; throws QuorSysException 32 when the directory cannot be
// made and QuorDbException 31 when the engine refuses to start.
Database init(const std::filesystem::path& logDirectory);

// The engine start string init hands to sd_init.
std::string makeStartString(const std::filesystem::path& logDirectory);

// Held by the process until it ends; its destruction ends the engine.
class Database {
public:
    Database(Database&& other) noexcept : owner_(other.owner_) { other.owner_ = false; }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    Database& operator=(Database&&) = delete;
    ~Database();

private:
    friend Database init(const std::filesystem::path& logDirectory);
    Database() = default;
    // A moved-from value must not end the engine a second time.
    bool owner_ = true;
};

}  // namespace quor::core::db

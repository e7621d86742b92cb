#!/bin/sh
# Writes the core's default configuration into <dir>/quor_config.json unless one is there:
# "api" on 127.0.0.1 at <port> (default 8860), and the database, file-type data, logs, status
# file and running information all under <dir>; native component plug-ins are looked for in
# <plug-in dir> when one is given. Paths are relative to the configuration file.
# Usage: default_config.sh <dir> [<port>] [<plug-in dir>]
set -eu
dir=$1
port=${2:-8860}
so_dirs=""
[ -n "${3:-}" ] && so_dirs="\"$3\""
mkdir -p "$dir"
[ -f "$dir/quor_config.json" ] && exit 0
cat > "$dir/quor_config.json" <<JSON
{
  "database_path": "db",
  "file_type_database_path": "filetypedata",
  "database_additional_parameter": "",
  "component_so_dirs": [$so_dirs],
  "component_python_paths": [],
  "optional_info_file_path": "runinfo",
  "app_exec_status_file_path": "app_exec_status.json",
  "log": {
    "dir": "log",
    "level": "INFO",
    "max_log_keep_days": 7,
    "rotation_size": 10,
    "max_log_files": 10
  },
  "database_failure_detection": {
    "log_path": "detection"
  },
  "api": {
    "address": "127.0.0.1",
    "port": $port
  }
}
JSON

// One copy of a stored file into the dated tree: the minute directory is reached level by level
// from the open output directory, each level opened without following a link; the bytes go to
// "<name>.tmp", created exclusively, and the finished file is renamed to a name that is not
// taken, never replacing one.
//
//   output_dir --mkdir/open--> YYYYMM --> DD --> hh --> mm --create .tmp--> copy --> rename
//                 any failure: the partial .tmp is removed and FileEmitterIoException raised
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "emitter_file_name.h"

namespace corvantaquor::component::standard::emitters::file {

struct CopyResult {
    std::string path;  // the copy's final path
    uint64_t bytes = 0; // bytes copied
};

// Copies source_path into the minute directory of moment below output_dir under name (or the
// first free name with a collision number). Throws FileEmitterIoException; errno 28 in it means
// the disk is full.
CopyResult copy_into_tree(const char* output_dir, const struct tm& moment, const OutputName& name,
                          const char* source_path);

}  // namespace corvantaquor::component::standard::emitters::file

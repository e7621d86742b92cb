// One copy of a stored file into the dated tree: the minute directory is reached level by level
// from the open output directory, each level opened without following a link; the bytes go to
// "<name>.tmp", created exclusively, and the finished file is renamed to a name that is not
// taken, never replacing one.
//
//   open source --> output_dir --mkdir/open--> YYYYMM --> DD --> hh --> mm --create .tmp--> copy
//       --> rename
//                 any failure: the partial .tmp is removed and FileEmitterIoException raised,
//                 FileEmitterOutputException for every step but the source's open and read,
//                 FileEmitterSourceRefusedException for the read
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

// Which side of a byte copy failed; errno holds the cause.
enum class CopyFailure { None, Read, Write };

// Copies everything from source's offset to its end onto target, adding the bytes moved to
// *bytes. in_kernel lets the kernel move them (falling back to a read/write loop where it refuses
// or when it moves nothing); false keeps to the loop, which the tests compare it with.
CopyFailure copy_bytes(int source, int target, bool in_kernel, uint64_t* bytes);

// Opens the file to copy for reading and returns its descriptor, which the copy closes; throws
// FileEmitterIoException naming source_path.
using SourceOpener = int (*)(const char* source_path);

// A regular file of the local file system, at any path (for callers that chose the path
// themselves; the plug-in opens stored references through the file store instead).
int open_local_source(const char* source_path);

// Copies the file source_path names, opened by open_source before anything is created, into
// the minute directory of moment below output_dir under name (or the first free name with a
// collision number). Throws what open_source throws for the source, FileEmitterSourceRefusedException
// when its read fails, FileEmitterOutputException when the output folder refuses the copy (errno
// 28 in it means the disk is full).
CopyResult copy_into_tree(const char* output_dir, const struct tm& moment, const OutputName& name,
                          const char* source_path, SourceOpener open_source = open_local_source);

}  // namespace corvantaquor::component::standard::emitters::file

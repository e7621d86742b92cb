// One copy of a stored file into the dated tree: the minute directory is reached level by level
// from the open output directory, each level opened without following a link; the bytes go to
// "<name>.tmp", created exclusively, and the finished file is renamed to a name that is not
// taken, never replacing one.
//
//   open source --> output_dir --mkdir/open--> YYYYMM --> DD --> hh --> mm --create .tmp--> copy
//       --> rename
//                 any failure: the partial .tmp is removed and FileEmitterIoException raised,
//                 FileEmitterOutputException for every step but the source's open and read,
//                 FileEmitterSourceRefusedException for the read; a .tmp the folder refuses to
//                 remove as well (remounted read-only between the write and the rename) is
//                 kept in LeftTemporaries and removed at the next try
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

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

// The calls a copy makes on the output folder that the folder may refuse, one slot each, so that
// tests refuse each in turn with each errno.
struct OutputFolderCalls {
    int (*create)(int dir, const char* name, int flags, mode_t mode);  // the temporary file
    CopyFailure (*copy)(int source, int target, uint64_t* bytes);      // its bytes (copy_bytes)
    int (*close)(int fd);                                              // its close: write-back faults
    int (*rename)(int dir, const char* from, const char* to);          // into place, replacing nothing
    int (*unlink)(int dir, const char* name);                          // a failed copy's temporary file
};
extern const OutputFolderCalls SYSTEM_OUTPUT_FOLDER_CALLS;

// Temporary files of failed copies that the output folder refused to remove at once, by their
// paths below the output directory; each is removed at the next try, reached level by level
// without following a link, as the copy reached it.
class LeftTemporaries {
public:
    // At most this many are kept: past it a failing folder costs memory no more, and the file
    // stays (logged).
    static constexpr size_t MAX = 1000;

    // relative: below the output directory. False when MAX are kept already.
    bool keep(std::string relative);
    // Removes every one the folder lets go (one already gone counts as removed); how many it
    // removed. Those still refused stay for the next call.
    size_t remove(const char* output_dir, const OutputFolderCalls& calls = SYSTEM_OUTPUT_FOLDER_CALLS);
    bool empty() const { return paths_.empty(); }
    size_t size() const { return paths_.size(); }
    const std::string& first() const { return paths_.front(); }

private:
    std::vector<std::string> paths_;
};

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
// 28 in it means the disk is full); a temporary file the folder refuses to remove goes into left
// first (a null left: it is tried once, as before).
CopyResult copy_into_tree(const char* output_dir, const struct tm& moment, const OutputName& name,
                          const char* source_path, SourceOpener open_source = open_local_source,
                          LeftTemporaries* left = nullptr, const OutputFolderCalls& calls = SYSTEM_OUTPUT_FOLDER_CALLS);

}  // namespace corvantaquor::component::standard::emitters::file

// Names of the copies inside a minute directory, and the media-type table that gives their
// extensions. Section, source instance name and upstream file name come from other components
// and HTTP clients; whatever they hold, a name built here is one path component.
//
//   with a file name F:            <S>_<C>_<F>
//   with begin and end:            <S>_<C>_<YYYYMMDDhhmmss of begin>_<YYYYMMDDhhmmss of end>.<ext>
//   otherwise:                     <S>_<C>_<YYYYMMDDhhmmss of the moment>.<ext>
//
// A copy is written as the name plus ".tmp" and renamed to the name when complete. A name that
// is taken gets "_1", "_2", ... before its extension. Names are cut before their extension so
// that the temporary name fits NAME_MAX (255 bytes) with its ".tmp"; every collision number
// gives a name of its own, also when the cut stem ends in something like "_1".
#pragma once

#include <ctime>
#include <string>

namespace corvantaquor::component::standard::emitters::file {

constexpr size_t NAME_MAX_BYTES = 255;
constexpr const char* TMP_SUFFIX = ".tmp";
// An upstream file name's tail after its last "." counts as its extension up to this length
// (the dot included); a longer tail is part of the stem.
constexpr size_t EXTENSION_MAX = 16;

// The extension of a media type ("text/csv" -> "csv"); the empty text for a null, empty or
// unknown media type. Exact and case-sensitive.
const char* media_type_extension(const char* media_type);

// text with "/" turned into "_", and "." or ".." into "_" or "__"; null reads as empty.
std::string path_component(const char* text);

struct OutputName {
    std::string stem;      // everything before the collision number
    std::string extension; // ".csv", "." (an unknown media type) or "" (a file name without one)

    // The name with collision number n (0: none), cut so that it and ".tmp" fit NAME_MAX_BYTES;
    // distinct numbers give distinct names.
    std::string final_name(unsigned n) const;
};

// begin and end: both given (non-null) for the range form; filename wins over both.
OutputName make_output_name(const char* section, const char* source, const char* filename, const char* extension,
                            const struct tm& moment, const struct tm* begin, const struct tm* end);

}  // namespace corvantaquor::component::standard::emitters::file

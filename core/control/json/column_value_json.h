// Stored column values as JSON: the bytes the database hands back for one value, decoded by
// the data type the engine stored them as.
//
//   CODE  TYPE             ELEMENT BYTES  JSON OF ONE ELEMENT
//   1     bool             1              true when the byte is not 0
//   2-5   int8..int64      1, 2, 4, 8     integer, sign-extended
//   6-9   uint8..uint64    1, 2, 4, 8     unsigned integer
//   10    float            4              number (widened to 64 bits)
//   11    double           8              number
//   12    timestamp        8              {}
//   13    string           value          the bytes up to the first NUL (all without one)
//   14    binary           value          Base64, RFC 4648 alphabet, "=" padding
//   15    complexdouble    16             {}
//   16    file             value          file reference object (below)
//   17-20 json .. status   value          {}
//   other                  value          {}
// Numbers are read in the machine's byte order, without assuming alignment.
//
// Texts (string values, the names in file references) come from components and may hold
// any bytes: what is not well-formed UTF-8 becomes U+FFFD, so that every result can be written
// as JSON text.
//
// Every read is bounded by the value's size: a value shorter than its type's element is null,
// and so is each array element that does not fit in the value (one WARNING line per value
// that had such elements).
//
// File reference object, from the stored file reference (FileTypeData):
//   "url"         "/filetypedata/" + last component of the stored path + "?media_type=" + the
//                 media type ("application/octet-stream" when empty), percent-encoded
//   "media_type"  only when not empty
//   "file_size"   unsigned integer
//   "filename"    only when not empty
//   "begin", "end" nanoseconds, each only when not 0
// A stored reference that cannot be read throws QuorException 46.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "data_type.h"

namespace quor::core::interface {

// One value of the type (a scalar, or one element of an array).
nlohmann::json convertColumnValueToJson(db::DataType type, const void* data, uint64_t size);

// count elements of the type's element size back to back: a JSON array of count elements (an
// empty one when count is not positive). When the low 16 bits of count are 0 the value is a
// scalar and converted whole. Types without an element size give every element the whole value.
nlohmann::json convertColumnValueToJson(db::DataType type, int32_t count, const void* data, uint64_t size);

// The text with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// The text as one value of a URL query: every byte but the unreserved characters and
// "/:@!$'()*,;?" is written as %XX, so "&", "=", "+", "#" and "%" can neither end the value
// nor be read back as something else ("image/png" stays as it is).
std::string percentEncodeQueryValue(std::string_view text);

}  // namespace quor::core::interface

// Fuzz target of stored file references: a value read back from a file-type column may have
// been written by anyone with access to the database. The input is the stored value. A value
// with six separators within its bytes reads back to members that lie inside those bytes and
// survive writing and reading again unchanged; any other value is refused with error 46.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "file_type_helper.h"
#include "fuzz_check.h"
#include "quor_exception.h"

namespace quor::core::db {
namespace {

bool inside(std::string_view text, const char* begin, size_t size) {
    return text.data() >= begin && text.data() + text.size() <= begin + size;
}

void checkValue(const char* bytes, size_t size) {
    bool sixSeparators = std::count(bytes, bytes + size, '\0') >= 6;
    try {
        FileTypeData f = FileTypeData::fromSerialized(bytes, size);
        FUZZ_CHECK(sixSeparators);
        FUZZ_CHECK(inside(f.path, bytes, size));
        FUZZ_CHECK(inside(f.mediaType, bytes, size));
        FUZZ_CHECK(inside(f.fileName, bytes, size));
        std::string again = f.serialize();
        FileTypeData g = FileTypeData::fromSerialized(again.data(), again.size());
        FUZZ_CHECK(g.path == f.path && g.mediaType == f.mediaType && g.fileName == f.fileName);
        FUZZ_CHECK(g.size == f.size && g.begin == f.begin && g.end == f.end);
    } catch (const QuorException& e) {
        FUZZ_CHECK(!sixSeparators);
        FUZZ_CHECK(e.getErrorId() == ErrorId::DB_INVALID_FILE_TYPE_DATA);
    }
}

}  // namespace
}  // namespace quor::core::db

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input, so that a read past its end is caught by the sanitizer.
    std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(copy.get(), data, size);
    quor::core::db::checkValue(copy.get(), size);
    return 0;
}

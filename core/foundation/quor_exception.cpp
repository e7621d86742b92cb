// The error catalogue rows and the out-of-line parts of the exception family.
#include "quor_exception.h"

#include <cstdio>

namespace quor::core {

// Rows 4-11, 13-16, 139 and 144-150 are reserved: their codes follow the numbering of their
// category and they carry no message.
const ErrorInfo ERROR_INFO_LIST[ERROR_INFO_COUNT] = {
    {0, 0, 0x1000001, ""},
    {1, 0, 0x1000002, "no memory"},
    {2, 0, 0x1000003, "unknown command line parameter"},
    {3, 0, 0x1000004, ""},
    {4, 0, 0x1000005, ""},
    {5, 0, 0x1000006, ""},
    {6, 0, 0x1000007, ""},
    {7, 0, 0x1000008, ""},
    {8, 0, 0x1000009, ""},
    {9, 0, 0x100000a, ""},
    {10, 0, 0x100000b, ""},
    {11, 0, 0x100000c, ""},
    {12, 0, 0x100000d, "invalid uuid string format"},
    {13, 0, 0x100000e, ""},
    {14, 0, 0x100000f, ""},
    {15, 0, 0x1000010, ""},
    {16, 0, 0x1000011, ""},
    {17, 0, 0x1000012, "configuration loading I/O error"},
    {18, 0, 0x1000013, "configuration file format error"},
    {19, 0, 0x1000014, "cannot get absolute path of configuration file"},
    {20, 0, 0x1000015, "expression is empty"},
    {21, 0, 0x1000016, "error in expression parser"},
    {22, 0, 0x1000017, "JWS format is invalid"},
    {23, 0, 0x1000018, "error decoding JWS from base64"},
    {24, 0, 0x1000019, "error in header json parser"},
    {25, 0, 0x1000020, "error in payload json parser"},
    {26, 0, 0x1000021, "path to JWS verification file is empty"},
    {27, 0, 0x1000022, "JWS verification file does not exist"},
    {28, 0, 0x1000023, "JWS verification file json parse error"},
    {29, 0, 0x1000024, "JWS verification file I/O error"},
    {30, 1, 0x2000001, "database multiple initialized"},
    {31, 1, 0x2000002, "database initialize error"},
    {32, 1, 0x2000003, "creating database log directory failed"},
    {33, 1, 0x2000004, "database open error"},
    {34, 1, 0x2000005, "creating file-type-column directory failed"},
    {35, 1, 0x2000006, "database search error"},
    {36, 1, 0x2000007, "unsupported data type, array or options"},
    {37, 1, 0x2000008, "unsupported meta data type"},
    {38, 1, 0x2000009, "unsupported column type"},
    {39, 1, 0x200000a, "unsupported column type"},
    {40, 1, 0x200000b, "database insert error"},
    {41, 1, 0x200000c, "could not insert data whose length is unknown"},
    {42, 1, 0x200000d, "not set length for column of string type"},
    {43, 1, 0x200000e, "invalid data length"},
    {44, 1, 0x200000f, "could not insert multi sample data into LOW column"},
    {45, 1, 0x2000010, "unsupported ctype"},
    {46, 1, 0x2000011, "invalid file type data"},
    {47, 1, 0x2000012, "getting last value error"},
    {48, 1, 0x2000013, "getting time range value error"},
    {49, 1, 0x2000014, "database system dictionaly transaction error"},
    {50, 1, 0x2000015, "invalid column options specification"},
    {51, 1, 0x2000016, "could not delete column group"},
    {52, 1, 0x2000017, "could not delete old data of file type column"},
    {53, 1, 0x2000018, "sync column to storage"},
    {54, 1, 0x2000019, "could not access the directory for file type columns"},
    {55, 1, 0x200001a, "failed to create column alias"},
    {56, 1, 0x200001b, "failed to create column"},
    {57, 1, 0x200001c, "query error"},
    {58, 1, 0x200001d, "cancel failure"},
    {59, 1, 0x200001e, "set_win failure"},
    {60, 1, 0x200001f, "unset_win failure"},
    {61, 1, 0x2000020, "data loss reporter read error"},
    {62, 1, 0x2000021, "db column sampling rate reset error"},
    {63, 1, 0x2000022, "could not remove column"},
    {64, 1, 0x2000023, "spcf_get_col_dat2 error"},
    {65, 2, 0x3000000, "component base not found"},
    {66, 2, 0x3000001, "flowlink exists already"},
    {67, 2, 0x3000002, "flowlink not found"},
    {68, 2, 0x3000003, "component construction failed"},
    {69, 2, 0x3000004, "component exists already"},
    {70, 2, 0x3000005, "component instance not found"},
    {71, 2, 0x3000006, "in port no out of range"},
    {72, 2, 0x3000007, "libpython initialize error"},
    {73, 2, 0x3000008, "libpython listing submodules error"},
    {74, 2, 0x3000009, "out port no out of range"},
    {75, 2, 0x300000a, "constructing QuorComponent instance error"},
    {76, 2, 0x300000b, "python module import error"},
    {77, 2, 0x300000c, "QuorComponent class must be decorated with `QuorComponentInfo`"},
    {78, 2, 0x300000d, "QuorComponent class not defined"},
    {79, 2, 0x300000e, "executing QuorComponent error"},
    {80, 2, 0x300000f, "json parse error"},
    {81, 2, 0x3000010, "python runtime no memory"},
    {82, 2, 0x3000011, "shared library does not have valid name"},
    {83, 2, 0x3000012, "shared library does not have required symbols"},
    {84, 2, 0x3000013, "shared library does not have valid UUID"},
    {85, 2, 0x3000014, "shared library does not have valid name"},
    {86, 2, 0x3000015, "shared library open error"},
    {87, 2, 0x3000016, "premain function error"},
    {88, 2, 0x3000017, "main function error"},
    {89, 2, 0x3000018, "postmain function error"},
    {90, 2, 0x3000019, "could not create directory for component running info"},
    {91, 2, 0x300001a, "IO error for writing component running info"},
    {92, 2, 0x300001b, "could not open component running info for reading"},
    {93, 2, 0x300001c, "deserializing status binary fialed"},
    {94, 2, 0x300001d, "could not start instance during stopping"},
    {95, 2, 0x300001e, "unknown component type"},
    {96, 2, 0x300001f, "invalid column name"},
    {97, 2, 0x3000020, "component method not found"},
    {98, 2, 0x3000021, "component method failed"},
    {99, 2, 0x3000022, "unknown api error"},
    {100, 2, 0x3000023, "unknown api error non std::exception"},
    {101, 2, 0x3000024, "could not open file for file-type-column"},
    {102, 2, 0x3000025, "could not insert file into non file-type-column"},
    {103, 2, 0x3000026, "could not move file for file-type-column"},
    {104, 2, 0x3000027, "could not load file of file-type-column"},
    {105, 2, 0x3000028, "integer object overflow"},
    {106, 2, 0x3000029, "insert non list value for array-type-column"},
    {107, 2, 0x300002a, "inserted list size and array size unmatched"},
    {108, 2, 0x300002b, "invalid log level specified"},
    {109, 2, 0x300002c, "component premain failed"},
    {110, 2, 0x300002d, "premain threw std::exception"},
    {111, 2, 0x300002e, "premain threw unknown exception"},
    {112, 2, 0x300002f, "premain failed without error"},
    {113, 2, 0x3000030, "main threw std::exception"},
    {114, 2, 0x3000031, "main threw unknown exception"},
    {115, 2, 0x3000032, "main failed without error"},
    {116, 2, 0x3000033, "parameter make error"},
    {117, 2, 0x3000034, "premain threw exception"},
    {118, 2, 0x3000035, "parameter make error"},
    {119, 2, 0x3000036, "main threw exception"},
    {120, 2, 0x3000037, "converting component error object failed"},
    {121, 2, 0x3000038, "loading component base failed in json parsing"},
    {122, 2, 0x3000039, "loading component base failed by unknown exception"},
    {123, 2, 0x300003a, "loading component base failed"},
    {124, 2, 0x300003b, "values must be a sequence"},
    {125, 2, 0x300003c, "non-primitive types can not be used for inserting multiple values"},
    {126, 2, 0x300003d, "decoration parameter `outports` out of range"},
    {127, 2, 0x300003e, "decoration parameter `inports` out of range"},
    {128, 2, 0x300003f, "decoration parameter `error_type` is invalid"},
    {129, 3, 0x4000001, "invalid url"},
    {130, 3, 0x4000002, "invalid query parameter"},
    {131, 3, 0x4000003, "unknown error"},
    {132, 3, 0x4000004, "query parameter out of range"},
    {133, 3, 0x4000005, "base id required"},
    {134, 3, 0x4000006, "instance not found"},
    {135, 3, 0x4000007, "instance does not have the port"},
    {136, 3, 0x4000008, "id unmatch"},
    {137, 3, 0x4000009, "flowlink not found"},
    {138, 3, 0x400000a, "unknown data type label"},
    {139, 3, 0x400000b, ""},
    {140, 3, 0x400000c, "wrong parameter value specified"},
    {141, 3, 0x400000d, "an error occurred on the server side"},
    {142, 3, 0x400000e, "json parse error"},
    {143, 3, 0x400000f, "json value error"},
    {144, 3, 0x4000010, ""},
    {145, 3, 0x4000011, ""},
    {146, 3, 0x4000012, ""},
    {147, 3, 0x4000013, ""},
    {148, 3, 0x4000014, ""},
    {149, 3, 0x4000015, ""},
    {150, 3, 0x4000016, ""},
    {151, 3, 0x4000017, "component method execution error"},
    {152, 3, 0x4000018, "component method not found"},
    {153, 3, 0x4000019, "not permitted to operate core internal component"},
    {154, 3, 0x4000020, "not permitted to operate core db query component"},
    {155, 3, 0x4000021, "starting component failed"},
    {156, 3, 0x4000022, "invalid JWS signature algorithm"},
    {157, 3, 0x4000023, "JWS signature is invalid"},
    {158, 3, 0x4000024, "JWS expiration time is invalid"},
    {159, 3, 0x4000025, "JWS token is revoked"},
    {160, 3, 0x4000026, "X-quor-api-key does not exist"},
    {161, 3, 0x4000027, "verify File loading I/O error"},
    {162, 3, 0x4000028, "JWS token is invalid"},
    {163, 3, 0x4000029, "could not start http server"},
    {164, 3, 0x400002a, "invalid regex specified for target pattern"},
    {165, 3, 0x400002b, "invalid regex specified for target source pattern"},
    {166, 3, 0x400002c, "getting time range value error"},
    {167, 4, 0x5000001, "wrong number of arguments"},
    {168, 4, 0x5000002, "unknown option argument"},
    {169, 4, 0x5000003, "wrong component type"},
    // Rows added after the tool rows keep numbering their own category.
    {170, 3, 0x400002d, "core is shutting down"},
    {171, 2, 0x3000040,
     "could not start: a stored out-column has every synchronisation slot waiting to be written"},
    {172, 2, 0x3000041, "component run left unfinished at shutdown"},
    {173, 2, 0x3000042, "inserts held while a stored out-column's synchronisation slots all waited were dropped at the run's end"},
    {174, 2, 0x3000043, "could not delete instance during stopping"},
};

namespace {
// getErrorInfo() hands this row out by reference, so it has to live as long as the program does.
// Code 0 belongs to no catalogue row, the lowest there being 0x1000001, so a caller can tell the
// two apart. The message is empty and not null because both the std::runtime_error constructor and
// getMessage() read it as a C string.
const ErrorInfo kNoSuchRow = {-1, -1, 0, ""};
}

// The destructor is declared ahead of getMessage() in the class, which makes it the first
// non-inline virtual function and so the one that decides where the virtual table and type
// information go. Defaulting it inside the class would pass that role on to getMessage().
QuorException::~QuorException() = default;
// The two derived classes have no other out-of-line virtual function. With this destructor
// defaulted in the header, every library that uses the class would carry its own copy of the type
// information.
QuorSysException::~QuorSysException() = default;
QuorDbException::~QuorDbException() = default;

// Looks a row up by its position in the table; the id field stored in the row is not consulted, so
// a row must stand at the index its ErrorId names. The function is static because the constructor
// calls it for the base class and for code_, before the object's own members exist.
const ErrorInfo& QuorException::getErrorInfo(ErrorId id) {
    // ErrorId has a fixed underlying type, so a cast from any 32-bit number gives a legal value,
    // negative ones included. That is why the range is checked on the plain integer.
    auto index = static_cast<int32_t>(id);
    // 174 selects the last row, while 175 and -1 get kNoSuchRow. ERROR_INFO_COUNT has to grow
    // together with the table: a count larger than the rows written leaves zero-filled rows with a
    // null message, and a smaller one does not compile.
    if (index < 0 || index >= ERROR_INFO_COUNT) return kNoSuchRow;
    return ERROR_INFO_LIST[index];
}

// Builds the text on the first call and keeps it in messageText_. Empty can stand for "not built
// yet" because a finished text starts with "Error[". Although const, the first call writes to the
// object. The inherited what() gives only the row's message, without code or arguments.
const std::string& QuorException::getMessage() const {
    if (!messageText_.empty()) return messageText_;
    // The longest head is 6 characters for "Error[", 8 hex digits and 3 for "]: ", 18 bytes with
    // the terminator, so 32 is enough.
    char head[32];
    // %x prints no leading zeros, so code 0x100000d appears as seven digits: "Error[100000d]: ".
    std::snprintf(head, sizeof head, "Error[%x]: ", code_);
    std::string text = head;
    // The message comes from the catalogue again through errorId_. A reserved row such as 4 adds
    // nothing and leaves "Error[1000005]: "; an id outside the table leaves "Error[0]: ".
    text += getErrorInfo().message;
    // Row 12 with the argument "abc" gives "Error[100000d]: invalid uuid string format:abc".
    // Arguments are not escaped, so one that contains a colon looks like two, and an empty one
    // leaves a bare colon. Code that needs the separate values should use getArgs().
    for (const auto& arg : args_) {
        text += ':';
        text += arg;
    }
    // The cache is filled only once the text is complete. If an append above throws for lack of
    // memory, messageText_ stays empty and the next call starts again.
    messageText_ = std::move(text);
    // The reference points into this exception, so it must not be kept after the exception is
    // destroyed or assigned to.
    return messageText_;
}

// A null pointer becomes an empty text, since building a std::string from null is undefined.
// String literals also arrive here, decaying from array to pointer.
std::string errorArgText(const char* text) { return text ? std::string(text) : std::string(); }
std::string errorArgText(const std::string& text) { return text; }
// The copy goes by the view's length, so the viewed characters need no terminator, and the
// exception does not depend on the caller's buffer afterwards.
std::string errorArgText(std::string_view text) { return std::string(text); }
// native() returns the path as stored, without the quotes that streaming a path would add.
std::string errorArgText(const std::filesystem::path& path) { return path.native(); }

// The length is measured first because "%f" has no small upper bound: 1.5 gives "1.500000", 8
// characters, but 1e300 needs 308. Other floating-point types reach this overload through the
// header's template, which converts them to double.
std::string errorArgText(double value) {
    int n = std::snprintf(nullptr, 0, "%f", value);
    // n does not count the terminator, so the string gets exactly the visible characters.
    std::string text(static_cast<size_t>(n), '\0');
    // The extra 1 makes room for the terminator, which lands on the string's own closing null.
    // Passing size() alone would cut off the last digit, turning "1.500000" into "1.50000".
    std::snprintf(text.data(), text.size() + 1, "%f", value);
    return text;
}

// Receives signed integers already widened by the errorArgText template, so an int8_t of -1 prints
// "-1" and not a character.
std::string errorArgDecimal(int64_t value) { return std::to_string(value); }
// Kept apart from the signed version so that values above the int64_t maximum survive: the largest
// uint64_t prints as 18446744073709551615, not -1. A bool also comes this way and prints 0 or 1.
std::string errorArgDecimal(uint64_t value) { return std::to_string(value); }

}  // namespace quor::core

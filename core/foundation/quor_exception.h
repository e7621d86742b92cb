// The core's error catalogue and its one exception family.
//
// Every failure a core deliverable reports is one row of ERROR_INFO_LIST, chosen by an ErrorId.
// Exceptions carry the row's code and message, a system and a database error number, and the
// extra arguments as texts. The family is defined once so that an exception thrown in one
// deliverable is caught by type in another; the key function (the destructor) lives in
// libquorcoreinternal, which makes its type information unique in the process.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quor::core {

// Values are row indexes of ERROR_INFO_LIST. Rows named *_RESERVED_* have a code but no message.
enum class ErrorId : int32_t {
    CORE_NONE = 0,
    CORE_NO_MEMORY = 1,
    CORE_UNKNOWN_COMMAND_LINE_PARAMETER = 2,
    CORE_UNKNOWN = 3,
    CORE_RESERVED_4 = 4,
    CORE_RESERVED_5 = 5,
    CORE_RESERVED_6 = 6,
    CORE_RESERVED_7 = 7,
    CORE_RESERVED_8 = 8,
    CORE_RESERVED_9 = 9,
    CORE_RESERVED_10 = 10,
    CORE_RESERVED_11 = 11,
    CORE_INVALID_UUID_STRING_FORMAT = 12,
    CORE_RESERVED_13 = 13,
    CORE_RESERVED_14 = 14,
    CORE_RESERVED_15 = 15,
    CORE_RESERVED_16 = 16,
    CORE_CONFIGURATION_LOADING_IO_ERROR = 17,
    CORE_CONFIGURATION_FILE_FORMAT_ERROR = 18,
    CORE_CANNOT_GET_ABSOLUTE_PATH_CONFIGURATION_FILE = 19,
    CORE_EXPRESSION_EMPTY = 20,
    CORE_ERROR_EXPRESSION_PARSER = 21,
    CORE_JWS_FORMAT_INVALID = 22,
    CORE_ERROR_DECODING_JWS_BASE64 = 23,
    CORE_ERROR_HEADER_JSON_PARSER = 24,
    CORE_ERROR_PAYLOAD_JSON_PARSER = 25,
    CORE_PATH_JWS_VERIFICATION_FILE_EMPTY = 26,
    CORE_JWS_VERIFICATION_FILE_NOT_EXIST = 27,
    CORE_JWS_VERIFICATION_FILE_JSON_PARSE_ERROR = 28,
    CORE_JWS_VERIFICATION_FILE_IO_ERROR = 29,
    DB_DATABASE_MULTIPLE_INITIALIZED = 30,
    DB_DATABASE_INITIALIZE_ERROR = 31,
    DB_CREATING_DATABASE_LOG_DIRECTORY_FAILED = 32,
    DB_DATABASE_OPEN_ERROR = 33,
    DB_CREATING_FILE_TYPE_COLUMN_DIRECTORY_FAILED = 34,
    DB_DATABASE_SEARCH_ERROR = 35,
    DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS = 36,
    DB_UNSUPPORTED_META_DATA_TYPE = 37,
    DB_UNSUPPORTED_COLUMN_TYPE = 38,
    DB_UNSUPPORTED_COLUMN_TYPE_2 = 39,
    DB_DATABASE_INSERT_ERROR = 40,
    DB_NOT_INSERT_DATA_LENGTH_UNKNOWN = 41,
    DB_NOT_SET_LENGTH_COLUMN_STRING_TYPE = 42,
    DB_INVALID_DATA_LENGTH = 43,
    DB_NOT_INSERT_MULTI_SAMPLE_DATA_LOW = 44,
    DB_UNSUPPORTED_CTYPE = 45,
    DB_INVALID_FILE_TYPE_DATA = 46,
    DB_GETTING_LAST_VALUE_ERROR = 47,
    DB_GETTING_TIME_RANGE_VALUE_ERROR = 48,
    DB_DATABASE_SYSTEM_DICTIONALY_TRANSACTION_ERROR = 49,
    DB_INVALID_COLUMN_OPTIONS_SPECIFICATION = 50,
    DB_NOT_DELETE_COLUMN_GROUP = 51,
    DB_NOT_DELETE_OLD_DATA_FILE_TYPE = 52,
    DB_SYNC_COLUMN_STORAGE = 53,
    DB_NOT_ACCESS_DIRECTORY_FILE_TYPE_COLUMNS = 54,
    DB_FAILED_CREATE_COLUMN_ALIAS = 55,
    DB_FAILED_CREATE_COLUMN = 56,
    DB_QUERY_ERROR = 57,
    DB_CANCEL_FAILURE = 58,
    DB_SET_WIN_FAILURE = 59,
    DB_UNSET_WIN_FAILURE = 60,
    DB_DATA_LOSS_REPORTER_READ_ERROR = 61,
    DB_DB_COLUMN_SAMPLING_RATE_RESET_ERROR = 62,
    DB_NOT_REMOVE_COLUMN = 63,
    DB_SPCF_GET_COL_DAT2_ERROR = 64,
    FW_COMPONENT_BASE_NOT_FOUND = 65,
    FW_FLOWLINK_EXISTS_ALREADY = 66,
    FW_FLOWLINK_NOT_FOUND = 67,
    FW_COMPONENT_CONSTRUCTION_FAILED = 68,
    FW_COMPONENT_EXISTS_ALREADY = 69,
    FW_COMPONENT_INSTANCE_NOT_FOUND = 70,
    FW_PORT_NO_OUT_RANGE = 71,
    FW_LIBPYTHON_INITIALIZE_ERROR = 72,
    FW_LIBPYTHON_LISTING_SUBMODULES_ERROR = 73,
    FW_OUT_PORT_NO_OUT_RANGE = 74,
    FW_CONSTRUCTING_QUORCOMPONENT_INSTANCE_ERROR = 75,
    FW_PYTHON_MODULE_IMPORT_ERROR = 76,
    FW_QUORCOMPONENT_CLASS_DECORATED_QUORCOMPONENTINFO = 77,
    FW_QUORCOMPONENT_CLASS_NOT_DEFINED = 78,
    FW_EXECUTING_QUORCOMPONENT_ERROR = 79,
    FW_JSON_PARSE_ERROR = 80,
    FW_PYTHON_RUNTIME_NO_MEMORY = 81,
    FW_SHARED_LIBRARY_NOT_VALID_NAME = 82,
    FW_SHARED_LIBRARY_MISSING_SYMBOLS = 83,
    FW_SHARED_LIBRARY_NOT_VALID_UUID = 84,
    FW_SHARED_LIBRARY_NOT_VALID_NAME_2 = 85,
    FW_SHARED_LIBRARY_OPEN_ERROR = 86,
    FW_PREMAIN_FUNCTION_ERROR = 87,
    FW_MAIN_FUNCTION_ERROR = 88,
    FW_POSTMAIN_FUNCTION_ERROR = 89,
    FW_NOT_CREATE_DIRECTORY_COMPONENT_RUNNING_INFO = 90,
    FW_IO_ERROR_WRITING_COMPONENT_RUNNING_INFO = 91,
    FW_NOT_OPEN_COMPONENT_RUNNING_INFO_READING = 92,
    FW_DESERIALIZING_STATUS_BINARY_FIALED = 93,
    FW_NOT_START_INSTANCE_STOPPING = 94,
    FW_UNKNOWN_COMPONENT_TYPE = 95,
    FW_INVALID_COLUMN_NAME = 96,
    FW_COMPONENT_METHOD_NOT_FOUND = 97,
    FW_COMPONENT_METHOD_FAILED = 98,
    FW_UNKNOWN_API_ERROR = 99,
    FW_UNKNOWN_API_ERROR_NON_STD_EXCEPTION = 100,
    FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN = 101,
    FW_NOT_INSERT_FILE_NON_FILE_TYPE = 102,
    FW_NOT_MOVE_FILE_FILE_TYPE_COLUMN = 103,
    FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN = 104,
    FW_INTEGER_OBJECT_OVERFLOW = 105,
    FW_INSERT_NON_LIST_VALUE_ARRAY_TYPE = 106,
    FW_INSERTED_LIST_SIZE_AND_ARRAY_SIZE = 107,
    FW_INVALID_LOG_LEVEL_SPECIFIED = 108,
    FW_COMPONENT_PREMAIN_FAILED = 109,
    FW_PREMAIN_THREW_STD_EXCEPTION = 110,
    FW_PREMAIN_THREW_UNKNOWN_EXCEPTION = 111,
    FW_PREMAIN_FAILED_WITHOUT_ERROR = 112,
    FW_MAIN_THREW_STD_EXCEPTION = 113,
    FW_MAIN_THREW_UNKNOWN_EXCEPTION = 114,
    FW_MAIN_FAILED_WITHOUT_ERROR = 115,
    FW_PARAMETER_MAKE_ERROR = 116,
    FW_PREMAIN_THREW_EXCEPTION = 117,
    FW_PARAMETER_MAKE_ERROR_2 = 118,
    FW_MAIN_THREW_EXCEPTION = 119,
    FW_CONVERTING_COMPONENT_ERROR_OBJECT_FAILED = 120,
    FW_LOADING_COMPONENT_BASE_FAILED_JSON_PARSING = 121,
    FW_LOADING_COMPONENT_BASE_FAILED_UNKNOWN_EXCEPTION = 122,
    FW_LOADING_COMPONENT_BASE_FAILED = 123,
    FW_VALUES_SEQUENCE = 124,
    FW_NON_PRIMITIVE_TYPES_NOT_USED_INSERTING = 125,
    FW_DECORATION_PARAMETER_OUTPORTS_OUT_RANGE = 126,
    FW_DECORATION_PARAMETER_INPORTS_OUT_RANGE = 127,
    FW_DECORATION_PARAMETER_ERROR_TYPE_INVALID = 128,
    API_INVALID_URL = 129,
    API_INVALID_QUERY_PARAMETER = 130,
    API_UNKNOWN_ERROR = 131,
    API_QUERY_PARAMETER_OUT_RANGE = 132,
    API_BASE_ID_REQUIRED = 133,
    API_INSTANCE_NOT_FOUND = 134,
    API_INSTANCE_LACKS_PORT = 135,
    API_ID_UNMATCH = 136,
    API_FLOWLINK_NOT_FOUND = 137,
    API_UNKNOWN_DATA_TYPE_LABEL = 138,
    API_RESERVED_139 = 139,
    API_WRONG_PARAMETER_VALUE_SPECIFIED = 140,
    API_ERROR_OCCURRED_ON_SERVER_SIDE = 141,
    API_JSON_PARSE_ERROR = 142,
    API_JSON_VALUE_ERROR = 143,
    API_RESERVED_144 = 144,
    API_RESERVED_145 = 145,
    API_RESERVED_146 = 146,
    API_RESERVED_147 = 147,
    API_RESERVED_148 = 148,
    API_RESERVED_149 = 149,
    API_RESERVED_150 = 150,
    API_COMPONENT_METHOD_EXECUTION_ERROR = 151,
    API_COMPONENT_METHOD_NOT_FOUND = 152,
    API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT = 153,
    API_NOT_PERMITTED_OPERATE_CORE_DB_QUERY = 154,
    API_STARTING_COMPONENT_FAILED = 155,
    API_INVALID_JWS_SIGNATURE_ALGORITHM = 156,
    API_JWS_SIGNATURE_INVALID = 157,
    API_JWS_EXPIRATION_TIME_INVALID = 158,
    API_JWS_TOKEN_REVOKED = 159,
    API_X_QUOR_API_KEY_MISSING = 160,
    API_VERIFY_FILE_LOADING_IO_ERROR = 161,
    API_JWS_TOKEN_INVALID = 162,
    API_NOT_START_HTTP_SERVER = 163,
    API_INVALID_REGEX_SPECIFIED_TARGET_PATTERN = 164,
    API_INVALID_REGEX_SPECIFIED_TARGET_SOURCE_PATTERN = 165,
    API_GETTING_TIME_RANGE_VALUE_ERROR = 166,
    TOOL_WRONG_NUMBER_ARGUMENTS = 167,
    TOOL_UNKNOWN_OPTION_ARGUMENT = 168,
    TOOL_WRONG_COMPONENT_TYPE = 169,
    API_CORE_SHUTTING_DOWN = 170,
    FW_NOT_START_SYNCHRONISATION_SLOTS_WAITING = 171,
    FW_RUN_LEFT_UNFINISHED = 172,
    FW_HELD_INSERTS_DROPPED = 173,
    FW_NOT_DELETE_INSTANCE_STOPPING = 174,
};

inline constexpr int32_t ERROR_INFO_COUNT = 175;

enum ErrorCategory : int32_t {
    ERROR_CATEGORY_CORE = 0,
    ERROR_CATEGORY_DATABASE = 1,
    ERROR_CATEGORY_FRAMEWORK = 2,
    ERROR_CATEGORY_API = 3,
    ERROR_CATEGORY_TOOL = 4,
};

struct ErrorInfo {
    int32_t id;
    int32_t category;
    uint32_t code;        // top byte: category + 1; low 24 bits: number within the category
    const char* message;  // never null
};

extern const ErrorInfo ERROR_INFO_LIST[ERROR_INFO_COUNT];

// Selects the constructor that takes both error numbers.
struct QuorExceptionTag {};

// Turning one extra argument into its text. Types of other modules (framework identifiers, for
// example) join this set by declaring errorArgText(const T&) in their own namespace; the lookup
// below is unqualified, so argument-dependent lookup finds them.
std::string errorArgText(const char* text);
std::string errorArgText(const std::string& text);
std::string errorArgText(std::string_view text);
std::string errorArgText(const std::filesystem::path& path);
std::string errorArgText(double value);  // "%f"
std::string errorArgDecimal(int64_t value);
std::string errorArgDecimal(uint64_t value);

// Integers of every width, single bytes included, print as decimal numbers.
template <std::integral T>
std::string errorArgText(T value) {
    if constexpr (std::is_signed_v<T>)
        return errorArgDecimal(static_cast<int64_t>(value));
    else
        return errorArgDecimal(static_cast<uint64_t>(value));
}

template <typename E>
    requires std::is_enum_v<E>
std::string errorArgText(E value) {
    return errorArgText(static_cast<std::underlying_type_t<E>>(value));
}

template <std::floating_point T>
    requires(!std::same_as<T, double>)
std::string errorArgText(T value) {
    return errorArgText(static_cast<double>(value));
}

namespace detail {
template <typename T>
std::string argText(const T& value) {
    using quor::core::errorArgText;
    return errorArgText(value);
}
}  // namespace detail

class QuorException : public std::runtime_error {
public:
    template <typename... Args>
    explicit QuorException(ErrorId id, const Args&... args)
        : QuorException(QuorExceptionTag{}, id, 0, 0, args...) {}

    template <typename... Args>
    QuorException(QuorExceptionTag, ErrorId id, int32_t sysErrno, int32_t dbErrno,
                  const Args&... args)
        : std::runtime_error(getErrorInfo(id).message),
          code_(getErrorInfo(id).code),
          sysErrno_(sysErrno),
          dbErrno_(dbErrno),
          args_{detail::argText(args)...},
          errorId_(id) {}

    QuorException(const QuorException&) = default;
    QuorException(QuorException&&) = default;
    QuorException& operator=(const QuorException&) = default;
    QuorException& operator=(QuorException&&) = default;
    ~QuorException() override;

    // A row outside the catalogue yields an empty row with code 0 instead of reading past it.
    static const ErrorInfo& getErrorInfo(ErrorId id);
    const ErrorInfo& getErrorInfo() const { return getErrorInfo(errorId_); }

    // "Error[<code in lower-case hex>]: <message>" then ":<arg>" per argument; built once.
    virtual const std::string& getMessage() const;

    uint32_t getCode() const { return code_; }
    int32_t getSysErrno() const { return sysErrno_; }
    int32_t getDbErrno() const { return dbErrno_; }
    const std::vector<std::string>& getArgs() const { return args_; }
    ErrorId getErrorId() const { return errorId_; }

private:
    uint32_t code_;
    int32_t sysErrno_;
    int32_t dbErrno_;
    std::vector<std::string> args_;
    ErrorId errorId_;
    mutable std::string messageText_;  // cache of getMessage(); one thread owns an exception
};

// A failed system call or file operation; the database error number is 0.
class QuorSysException : public QuorException {
public:
    template <typename... Args>
    QuorSysException(ErrorId id, int32_t sysErrno, const Args&... args)
        : QuorException(QuorExceptionTag{}, id, sysErrno, 0, args...) {}
    ~QuorSysException() override;
};

// A failed engine call; the system error number is 0.
class QuorDbException : public QuorException {
public:
    template <typename... Args>
    QuorDbException(ErrorId id, int32_t dbErrno, const Args&... args)
        : QuorException(QuorExceptionTag{}, id, 0, dbErrno, args...) {}
    ~QuorDbException() override;
};

}  // namespace quor::core

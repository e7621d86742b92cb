/*
 * Pins the error catalogue to a second, hand-kept copy of its rows and checks the exceptions built
 * on it. expectRow() looks each row up by number and compares id, code, message and category, and
 * the set of ids seen must be as large as the catalogue, so a new entry needs a row here too. The
 * exception tests then follow an error id, its arguments and its system and database numbers
 * through the constructors to the texts and getters, including a throw of a derived type caught as
 * the base.
 */
#include "quor_exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace quor::core {
namespace {

// One expected catalogue entry. The two tables below share no id and together run from 0 to 174
// without a gap: 155 listed rows and 20 reserved ones.
struct Row {
    // The numeric value of an ErrorId. Rows are looked up by this number, so the tables do not tie
    // an enumerator's name to its value; only the tests further down that use names do that for a
    // few of them.
    int32_t id;
    // The top byte is the category plus one and the lower 24 bits are the number within it:
    // 0x200000a is number 10 of category 1. Numbers may leave gaps, as between 0x1000019 and
    // 0x1000020, and the one in 0x3000000 is zero.
    uint32_t code;
    // Compared character for character, so a changed wording in the catalogue has to be changed
    // here as well. Texts are not unique: ids 38 and 39 share one and differ only in their codes.
    // An entry without a text has an empty string, not a null pointer.
    const char* message;
};

// The catalogue's listed rows: id, code, message.
const Row kListedRows[] = {
    {0, 0x1000001, ""},
    {1, 0x1000002, "no memory"},
    {2, 0x1000003, "unknown command line parameter"},
    {3, 0x1000004, ""},
    {12, 0x100000d, "invalid uuid string format"},
    {17, 0x1000012, "configuration loading I/O error"},
    {18, 0x1000013, "configuration file format error"},
    {19, 0x1000014, "cannot get absolute path of configuration file"},
    {20, 0x1000015, "expression is empty"},
    {21, 0x1000016, "error in expression parser"},
    {22, 0x1000017, "JWS format is invalid"},
    {23, 0x1000018, "error decoding JWS from base64"},
    {24, 0x1000019, "error in header json parser"},
    {25, 0x1000020, "error in payload json parser"},
    {26, 0x1000021, "path to JWS verification file is empty"},
    {27, 0x1000022, "JWS verification file does not exist"},
    {28, 0x1000023, "JWS verification file json parse error"},
    {29, 0x1000024, "JWS verification file I/O error"},
    {30, 0x2000001, "database multiple initialized"},
    {31, 0x2000002, "database initialize error"},
    {32, 0x2000003, "creating database log directory failed"},
    {33, 0x2000004, "database open error"},
    {34, 0x2000005, "creating file-type-column directory failed"},
    {35, 0x2000006, "database search error"},
    {36, 0x2000007, "unsupported data type, array or options"},
    {37, 0x2000008, "unsupported meta data type"},
    {38, 0x2000009, "unsupported column type"},
    {39, 0x200000a, "unsupported column type"},
    {40, 0x200000b, "database insert error"},
    {41, 0x200000c, "could not insert data whose length is unknown"},
    {42, 0x200000d, "not set length for column of string type"},
    {43, 0x200000e, "invalid data length"},
    {44, 0x200000f, "could not insert multi sample data into LOW column"},
    {45, 0x2000010, "unsupported ctype"},
    {46, 0x2000011, "invalid file type data"},
    {47, 0x2000012, "getting last value error"},
    {48, 0x2000013, "getting time range value error"},
    {49, 0x2000014, "database system dictionaly transaction error"},
    {50, 0x2000015, "invalid column options specification"},
    {51, 0x2000016, "could not delete column group"},
    {52, 0x2000017, "could not delete old data of file type column"},
    {53, 0x2000018, "sync column to storage"},
    {54, 0x2000019, "could not access the directory for file type columns"},
    {55, 0x200001a, "failed to create column alias"},
    {56, 0x200001b, "failed to create column"},
    {57, 0x200001c, "query error"},
    {58, 0x200001d, "cancel failure"},
    {59, 0x200001e, "set_win failure"},
    {60, 0x200001f, "unset_win failure"},
    {61, 0x2000020, "data loss reporter read error"},
    {62, 0x2000021, "db column sampling rate reset error"},
    {63, 0x2000022, "could not remove column"},
    {64, 0x2000023, "spcf_get_col_dat2 error"},
    {65, 0x3000000, "component base not found"},
    {66, 0x3000001, "flowlink exists already"},
    {67, 0x3000002, "flowlink not found"},
    {68, 0x3000003, "component construction failed"},
    {69, 0x3000004, "component exists already"},
    {70, 0x3000005, "component instance not found"},
    {71, 0x3000006, "in port no out of range"},
    {72, 0x3000007, "libpython initialize error"},
    {73, 0x3000008, "libpython listing submodules error"},
    {74, 0x3000009, "out port no out of range"},
    {75, 0x300000a, "constructing QuorComponent instance error"},
    {76, 0x300000b, "python module import error"},
    {77, 0x300000c, "QuorComponent class must be decorated with `QuorComponentInfo`"},
    {78, 0x300000d, "QuorComponent class not defined"},
    {79, 0x300000e, "executing QuorComponent error"},
    {80, 0x300000f, "json parse error"},
    {81, 0x3000010, "python runtime no memory"},
    {82, 0x3000011, "shared library does not have valid name"},
    {83, 0x3000012, "shared library does not have required symbols"},
    {84, 0x3000013, "shared library does not have valid UUID"},
    {85, 0x3000014, "shared library does not have valid name"},
    {86, 0x3000015, "shared library open error"},
    {87, 0x3000016, "premain function error"},
    {88, 0x3000017, "main function error"},
    {89, 0x3000018, "postmain function error"},
    {90, 0x3000019, "could not create directory for component running info"},
    {91, 0x300001a, "IO error for writing component running info"},
    {92, 0x300001b, "could not open component running info for reading"},
    {93, 0x300001c, "deserializing status binary fialed"},
    {94, 0x300001d, "could not start instance during stopping"},
    {95, 0x300001e, "unknown component type"},
    {96, 0x300001f, "invalid column name"},
    {97, 0x3000020, "component method not found"},
    {98, 0x3000021, "component method failed"},
    {99, 0x3000022, "unknown api error"},
    {100, 0x3000023, "unknown api error non std::exception"},
    {101, 0x3000024, "could not open file for file-type-column"},
    {102, 0x3000025, "could not insert file into non file-type-column"},
    {103, 0x3000026, "could not move file for file-type-column"},
    {104, 0x3000027, "could not load file of file-type-column"},
    {105, 0x3000028, "integer object overflow"},
    {106, 0x3000029, "insert non list value for array-type-column"},
    {107, 0x300002a, "inserted list size and array size unmatched"},
    {108, 0x300002b, "invalid log level specified"},
    {109, 0x300002c, "component premain failed"},
    {110, 0x300002d, "premain threw std::exception"},
    {111, 0x300002e, "premain threw unknown exception"},
    {112, 0x300002f, "premain failed without error"},
    {113, 0x3000030, "main threw std::exception"},
    {114, 0x3000031, "main threw unknown exception"},
    {115, 0x3000032, "main failed without error"},
    {116, 0x3000033, "parameter make error"},
    {117, 0x3000034, "premain threw exception"},
    {118, 0x3000035, "parameter make error"},
    {119, 0x3000036, "main threw exception"},
    {120, 0x3000037, "converting component error object failed"},
    {121, 0x3000038, "loading component base failed in json parsing"},
    {122, 0x3000039, "loading component base failed by unknown exception"},
    {123, 0x300003a, "loading component base failed"},
    {124, 0x300003b, "values must be a sequence"},
    {125, 0x300003c, "non-primitive types can not be used for inserting multiple values"},
    {126, 0x300003d, "decoration parameter `outports` out of range"},
    {127, 0x300003e, "decoration parameter `inports` out of range"},
    {128, 0x300003f, "decoration parameter `error_type` is invalid"},
    {129, 0x4000001, "invalid url"},
    {130, 0x4000002, "invalid query parameter"},
    {131, 0x4000003, "unknown error"},
    {132, 0x4000004, "query parameter out of range"},
    {133, 0x4000005, "base id required"},
    {134, 0x4000006, "instance not found"},
    {135, 0x4000007, "instance does not have the port"},
    {136, 0x4000008, "id unmatch"},
    {137, 0x4000009, "flowlink not found"},
    {138, 0x400000a, "unknown data type label"},
    {140, 0x400000c, "wrong parameter value specified"},
    {141, 0x400000d, "an error occurred on the server side"},
    {142, 0x400000e, "json parse error"},
    {143, 0x400000f, "json value error"},
    {151, 0x4000017, "component method execution error"},
    {152, 0x4000018, "component method not found"},
    {153, 0x4000019, "not permitted to operate core internal component"},
    {154, 0x4000020, "not permitted to operate core db query component"},
    {155, 0x4000021, "starting component failed"},
    {156, 0x4000022, "invalid JWS signature algorithm"},
    {157, 0x4000023, "JWS signature is invalid"},
    {158, 0x4000024, "JWS expiration time is invalid"},
    {159, 0x4000025, "JWS token is revoked"},
    {160, 0x4000026, "X-quor-api-key does not exist"},
    {161, 0x4000027, "verify File loading I/O error"},
    {162, 0x4000028, "JWS token is invalid"},
    {163, 0x4000029, "could not start http server"},
    {164, 0x400002a, "invalid regex specified for target pattern"},
    {165, 0x400002b, "invalid regex specified for target source pattern"},
    {166, 0x400002c, "getting time range value error"},
    {167, 0x5000001, "wrong number of arguments"},
    {168, 0x5000002, "unknown option argument"},
    {169, 0x5000003, "wrong component type"},
    {170, 0x400002d, "core is shutting down"},
    {171, 0x3000040,
     "could not start: a stored out-column has every synchronisation slot waiting to be written"},
    {172, 0x3000041, "component run left unfinished at shutdown"},
    {173, 0x3000042,
     "inserts held while a stored out-column's synchronisation slots all waited were dropped at the run's end"},
    {174, 0x3000043, "could not delete instance during stopping"},
};

// Rows without a message; their codes follow the numbering of the category.
const Row kReservedRows[] = {
    {4, 0x1000005, ""},   {5, 0x1000006, ""},   {6, 0x1000007, ""},   {7, 0x1000008, ""},
    {8, 0x1000009, ""},   {9, 0x100000a, ""},   {10, 0x100000b, ""},  {11, 0x100000c, ""},
    {13, 0x100000e, ""},  {14, 0x100000f, ""},  {15, 0x1000010, ""},  {16, 0x1000011, ""},
    {139, 0x400000b, ""}, {144, 0x4000010, ""}, {145, 0x4000011, ""}, {146, 0x4000012, ""},
    {147, 0x4000013, ""}, {148, 0x4000014, ""}, {149, 0x4000015, ""}, {150, 0x4000016, ""},
};

void expectRow(const Row& row) {
    // Adds the id to each failure below, which would otherwise show only this function's lines and
    // not the row.
    SCOPED_TRACE(row.id);
    // The reference is to the catalogue's entry for this number; a number outside the table gives
    // a substitute entry, whose code 0 would fail the checks below.
    const ErrorInfo& info = QuorException::getErrorInfo(static_cast<ErrorId>(row.id));
    EXPECT_EQ(info.id, row.id);
    EXPECT_EQ(info.code, row.code);
    EXPECT_STREQ(info.message, row.message);
    // Categories count from 0 but the code's top byte counts from 1: 0x3000005 >> 24 is 3, so the
    // category must be 2.
    EXPECT_EQ(static_cast<uint32_t>(info.category + 1), row.code >> 24);
}

TEST(ErrorCatalogue, EveryRowHasItsCodeAndMessage) {
    // A set, so that an id listed twice counts once and cannot make up for a missing one.
    std::set<int32_t> seen;
    for (const Row& row : kListedRows) {
        expectRow(row);
        seen.insert(row.id);
    }
    for (const Row& row : kReservedRows) {
        expectRow(row);
        seen.insert(row.id);
    }
    // Closes the check in the other direction: the loops show that each row here is in the
    // catalogue, the equal size shows that the catalogue has no entry without a row here. With the
    // present tables the size is 175.
    EXPECT_EQ(seen.size(), static_cast<size_t>(ERROR_INFO_COUNT));
}

TEST(ErrorCatalogue, CodesAreUniqueAndRiseWithinACategory) {
    std::set<uint32_t> codes;
    for (int32_t i = 0; i < ERROR_INFO_COUNT; ++i) {
        // insert() returns false in second when the code is already in the set, so this fails at
        // the later of two entries with the same code and prints its index.
        EXPECT_TRUE(codes.insert(ERROR_INFO_LIST[i].code).second) << i;
        EXPECT_NE(ERROR_INFO_LIST[i].message, nullptr);
        // Only neighbours of the same category are compared, and i > 0 keeps the first step from
        // reading before the table. A category may resume further on, as 0x400002d does after
        // 0x5000003; that step is not compared, and neither is the later run with the earlier one.
        // Uniqueness still holds across all of them.
        if (i > 0 && ERROR_INFO_LIST[i].category == ERROR_INFO_LIST[i - 1].category) {
            EXPECT_GT(ERROR_INFO_LIST[i].code, ERROR_INFO_LIST[i - 1].code) << i;
        }
    }
}

TEST(ErrorCatalogue, LookupOutsideTheTableIsSafe) {
    // One below the table, the first index past its end, and one far beyond.
    for (int32_t id : {-1, ERROR_INFO_COUNT, 100000}) {
        const ErrorInfo& info = QuorException::getErrorInfo(static_cast<ErrorId>(id));
        // Code 0 marks the substitute entry; no row of the catalogue has it, the smallest code
        // being 0x1000001. Its message is empty and not null, so it can be used as text like the
        // others.
        EXPECT_EQ(info.code, 0u);
        EXPECT_STREQ(info.message, "");
    }
}

TEST(QuorException, FullTextAndWhat) {
    // Holds the exception by value, so the objects under test are also copied or moved on their
    // way into the array.
    struct Case {
        QuorException e;
        // The bare catalogue message; arguments given to the constructor do not show up in it.
        const char* what;
        // The code in hex without prefix or leading zeros, the message, then each argument after a
        // colon. Code 0x3000000 with "a" and "b" gives "Error[3000000]: component base not
        // found:a:b", and an empty message leaves the blank after the colon at the end of the
        // text.
        const char* full;
    };
    const Case cases[] = {
        {QuorException(ErrorId::CORE_NONE), "", "Error[1000001]: "},
        {QuorException(ErrorId::CORE_NO_MEMORY), "no memory", "Error[1000002]: no memory"},
        {QuorException(ErrorId::DB_UNSUPPORTED_COLUMN_TYPE_2), "unsupported column type",
         "Error[200000a]: unsupported column type"},
        {QuorException(ErrorId::FW_COMPONENT_BASE_NOT_FOUND, "a", "b"), "component base not found",
         "Error[3000000]: component base not found:a:b"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.e.what(), c.what);
        EXPECT_EQ(c.e.getMessage(), c.full);
    }
}

TEST(QuorException, ArgumentKindsBecomeTexts) {
    // A scoped enum does not convert to a number by itself, so the constructor has to turn it into
    // its value, here "6".
    enum class Regex { error_paren = 6 };
    std::string text = "str";
    const char* pointer = "ptr";
    // One argument of each kind. The three character-sized integers must come out as numbers, 65
    // and not the letter A. The two 64-bit values do not fit in 32 bits, and the unsigned one is
    // the largest there is, so a detour through a signed type would show. Floating-point values
    // get six decimals, and true becomes "1".
    QuorException e(ErrorId::API_INVALID_URL, text, pointer, "lit", std::filesystem::path("/a/b"),
                    static_cast<char>(65), static_cast<unsigned char>(200), static_cast<int8_t>(-3),
                    int64_t{-9000000000}, uint64_t{18446744073709551615ULL}, 1.5, 2.25f,
                    Regex::error_paren, true);
    const std::vector<std::string> expected = {"str", "ptr", "lit", "/a/b", "65", "200", "-3",
                                               "-9000000000", "18446744073709551615", "1.500000",
                                               "2.250000", "6", "1"};
    // The texts are kept in the order in which the arguments were passed.
    EXPECT_EQ(e.getArgs(), expected);
    // Thirteen arguments leave what() at the catalogue message; they are added only in the full
    // text.
    EXPECT_EQ(std::string(e.what()), "invalid url");
}

TEST(QuorException, NumbersOfEachConstructor) {
    // Without numbers from the caller both stay 0, which therefore stands for no system or
    // database error.
    QuorException plain(ErrorId::CORE_NO_MEMORY);
    EXPECT_EQ(plain.getSysErrno(), 0);
    EXPECT_EQ(plain.getDbErrno(), 0);

    // The tag selects the constructor that takes the two numbers, system first and database
    // second. Integers are also valid message arguments, so without the tag 5 and 120001 could be
    // taken for texts.
    QuorException tagged(QuorExceptionTag{}, ErrorId::DB_DATABASE_OPEN_ERROR, 5, 120001, "x");
    EXPECT_EQ(tagged.getSysErrno(), 5);
    EXPECT_EQ(tagged.getDbErrno(), 120001);
    EXPECT_EQ(tagged.getCode(), 0x2000004u);
    EXPECT_EQ(tagged.getErrorId(), ErrorId::DB_DATABASE_OPEN_ERROR);

    // Thrown as the derived type and caught as a reference to the base: the handler sees the whole
    // object, so the dynamic_cast succeeds. Catching by value would cut it down to the base and
    // the cast would give null.
    try {
        throw QuorSysException(ErrorId::CORE_CANNOT_GET_ABSOLUTE_PATH_CONFIGURATION_FILE, ENOENT,
                               std::filesystem::path("conf/x.json"));
    } catch (const QuorException& e) {
        EXPECT_NE(dynamic_cast<const QuorSysException*>(&e), nullptr);
        // This type fills the system number and leaves the database number 0.
        EXPECT_EQ(e.getSysErrno(), ENOENT);
        EXPECT_EQ(e.getDbErrno(), 0);
        // The relative path is shown as given and is not made absolute.
        EXPECT_EQ(e.getMessage(), "Error[1000014]: cannot get absolute path of configuration file:conf/x.json");
    }
    try {
        // The mirror case: the single number goes to the database side and the system number stays
        // 0.
        throw QuorDbException(ErrorId::DB_DATABASE_INSERT_ERROR, 145001, "sdts_insert");
    } catch (const QuorException& e) {
        EXPECT_NE(dynamic_cast<const QuorDbException*>(&e), nullptr);
        EXPECT_EQ(e.getSysErrno(), 0);
        EXPECT_EQ(e.getDbErrno(), 145001);
    }
}

TEST(QuorException, FullTextIsBuiltOnceAndTravelsWithCopies) {
    QuorException e(ErrorId::API_JSON_PARSE_ERROR, "k");
    const std::string& first = e.getMessage();
    // The same address on the second call shows that the text is stored in the exception and not
    // built again, so a reference to it can be held as long as the exception lives.
    EXPECT_EQ(&first, &e.getMessage());
    // Copied after the text was built; the copy must give the same full text, argument included.
    QuorException copy = e;
    EXPECT_EQ(copy.getMessage(), "Error[400000e]: json parse error:k");
}

}  // namespace
}  // namespace quor::core

// Names of the copies: the three forms, extensions, names from outside made one path component,
// collision numbers, the cut of long names and of the section.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <set>
#include <string>

#include "emitter_file.h"
#include "emitter_file_name.h"
#include "time_test_util.h"

namespace corvantaquor::component::standard::emitters::file {
namespace {

struct tm at(int year, int month, int day, int hour, int minute, int second) {
    const time_t seconds = static_cast<time_t>(EpochOf(year, month, day, hour, minute, second, true));
    struct tm t {};
    gmtime_r(&seconds, &t);
    return t;
}

TEST(EmitterFileName, FormsAndComponents) {
    const struct tm begin = at(2024, 1, 2, 3, 4, 5);
    const struct tm end = at(2024, 12, 31, 23, 59, 58);
    struct Case {
        const char* section;
        const char* source;
        const char* filename;
        const char* media_type;
        bool range;
        const char* expected;
    } cases[] = {
        {"S1", "c1", "a.csv", "text/csv", false, "S1_c1_a.csv"},
        {"S1", "c1", "", "text/csv", false, "S1_c1_20240102030405.csv"},
        {"S1", "c1", nullptr, "text/csv", true, "S1_c1_20240102030405_20241231235958.csv"},
        {"S1", "c1", "", "application/octet-stream", false, "S1_c1_20240102030405."},
        {"S1", "c1", "", "", false, "S1_c1_20240102030405."},
        {"S1", "c1", "", nullptr, false, "S1_c1_20240102030405."},
        {"", "", "", "application/json", false, "__20240102030405.json"},
        {"S1", "c1", "noext", "text/csv", false, "S1_c1_noext"},
        {"S1", "c1", ".hidden", "text/csv", false, "S1_c1_.hidden"},
        // Traversal attempts: each name stays one component of the minute directory.
        {"../..", "c1", "a.csv", "text/csv", false, ".._.._c1_a.csv"},
        {"S1", "..", "a.csv", "text/csv", false, "S1____a.csv"},
        {"S1", ".", "a.csv", "text/csv", false, "S1___a.csv"},
        {"S1", "c1", "..", "text/csv", false, "S1_c1___"},
        {"S1", "c1", "../../etc/passwd", "text/csv", false, "S1_c1_.._.._etc_passwd"},
        {"/abs", "c1", "/etc/cron.d/x", "text/csv", false, "_abs_c1__etc_cron.d_x"},
        {"S1", "a/b", "x/y.csv", "text/csv", false, "S1_a_b_x_y.csv"},
    };
    for (const Case& c : cases) {
        const OutputName name = make_output_name(c.section, c.source, c.filename, media_type_extension(c.media_type),
                                                 begin, c.range ? &begin : nullptr, c.range ? &end : nullptr);
        EXPECT_EQ(name.final_name(0), c.expected) << c.section << "|" << c.source << "|" << (c.filename ? c.filename : "");
    }
}

TEST(EmitterFileName, MediaTypesAreExactAndCaseSensitive) {
    struct Case {
        const char* media_type;
        const char* extension;
    } cases[] = {
        {"text/csv", "csv"},           {"application/json", "json"}, {"application/javascript", "js"},
        {"application/xhtml+xml", "xhtml"}, {"image/jpeg", "jpeg"}, {"audio/mpeg", "mpga"},
        {"application/x-7z-compressed", "7z"}, {"font/woff2", "woff2"}, {"Text/CSV", ""},
        {"text/csv ", ""},             {"text", ""},
    };
    for (const Case& c : cases) EXPECT_STREQ(media_type_extension(c.media_type), c.extension) << c.media_type;
}

TEST(EmitterFileName, CollisionNumberGoesBeforeTheExtension) {
    const struct tm moment = at(2024, 1, 2, 3, 4, 5);
    const OutputName file = make_output_name("S1", "c1", "a.csv", "csv", moment, nullptr, nullptr);
    EXPECT_EQ(file.final_name(1), "S1_c1_a_1.csv");
    EXPECT_EQ(file.final_name(12), "S1_c1_a_12.csv");
    const OutputName dated = make_output_name("S1", "c1", "", "", moment, nullptr, nullptr);
    EXPECT_EQ(dated.final_name(2), "S1_c1_20240102030405_2.");
    const OutputName bare = make_output_name("S1", "c1", "report", "", moment, nullptr, nullptr);
    EXPECT_EQ(bare.final_name(3), "S1_c1_report_3");
}

// Long names are cut before their extension and collision number so that the temporary name
// with its ".tmp" fits one directory entry; a cut never splits a UTF-8 character.
TEST(EmitterFileName, LongNamesKeepTheirExtensionAndFit) {
    const struct tm moment = at(2024, 1, 2, 3, 4, 5);
    const std::string long_file = std::string(400, 'f') + ".csv";
    const std::string long_source(300, 's');
    std::string utf8;
    while (utf8.size() < 400) utf8 += "\xE6\x97\xA5";  // one three-byte character, repeated
    struct Case {
        std::string source;
        std::string filename;
        const char* extension;
    } cases[] = {
        {"c1", long_file, ".csv"},
        {long_source, "a.csv", ".csv"},
        {long_source, "", ".csv"},
        {"c1", utf8 + ".json", ".json"},
        {"c1", std::string(300, 'x') + "." + std::string(40, 'e'), ""},  // a tail too long for an extension
    };
    for (const Case& c : cases) {
        const OutputName name = make_output_name("S1", c.source.c_str(), c.filename.c_str(), "csv", moment, nullptr,
                                                 nullptr);
        for (unsigned n : {0u, 7u, 123456u}) {
            const std::string final_name = name.final_name(n);
            EXPECT_LE(final_name.size() + 4, NAME_MAX_BYTES) << c.filename;
            EXPECT_EQ(final_name.substr(final_name.size() - std::string(c.extension).size()), c.extension);
            if (n != 0) {
                EXPECT_NE(final_name.find("_" + std::to_string(n) + c.extension), std::string::npos);
            }
        }
        const std::string cut = name.final_name(0);
        // Every character of the UTF-8 case is whole: the byte count of the stem part is a
        // multiple of three after "S1_c1_".
        if (c.filename == utf8 + ".json") {
            EXPECT_EQ((cut.size() - 6 - 5) % 3, 0u) << cut.size();
        }
    }
}

// A long name whose cut falls just after "_<n>" in its stem: cutting two or three bytes more
// for the number n and appending "_<n>" would rebuild the unnumbered name, and the second copy
// would be sent to the name the first one took. Every number must give a name of its own.
TEST(EmitterFileName, CollisionNumbersNeverRepeatACutName) {
    const struct tm moment = at(2024, 1, 2, 3, 4, 5);
    // "S1_c1_" and ".csv" leave 247 bytes of stem in the unnumbered name.
    const std::string a238(238, 'a');
    const std::string a239(239, 'a');
    // The date form: a long source name alone brings the cut to just after "_20" of the date.
    const std::string long_source(241, 's');
    struct Case {
        const char* source;
        std::string filename;
        unsigned number;       // the number whose name repeated the unnumbered one
        std::string numbered;  // its name now
    } cases[] = {
        {"c1", a239 + "_1zzzz.csv", 1, "S1_c1_" + a238 + "_1.csv"},
        {"c1", std::string(238, 'a') + "_12zzzz.csv", 12, "S1_c1_" + std::string(237, 'a') + "_12.csv"},
        // The stem ends exactly in "_1" and fits whole without a number.
        {"c1", a239 + "_1.csv", 1, "S1_c1_" + a238 + "_1.csv"},
        // One character less backs off over a whole UTF-8 character.
        {"c1", std::string(236, 'a') + "\xE6\x97\xA5_1zzzz.csv", 1, "S1_c1_" + std::string(236, 'a') + "_1.csv"},
        {long_source.c_str(), "", 20, "S1_" + std::string(240, 's') + "_20.csv"},
    };
    for (const Case& c : cases) {
        const OutputName name = make_output_name("S1", c.source, c.filename.c_str(), "csv", moment, nullptr, nullptr);
        EXPECT_EQ(name.final_name(c.number), c.numbered) << c.filename;
        std::set<std::string> seen;
        for (unsigned n = 0; n <= 200; ++n) {
            const std::string final_name = name.final_name(n);
            EXPECT_LE(final_name.size() + 4, NAME_MAX_BYTES) << c.filename << " " << n;
            EXPECT_TRUE(seen.insert(final_name).second) << c.filename << " " << n << ": " << final_name;
        }
    }
}

// "section" begins every copy's name: its first 20 bytes are kept, cut at a character's start,
// so that the names stay UTF-8.
TEST(EmitterFileName, SectionIsCutAtACharactersStart) {
    const std::string sun = "\xe6\x97\xa5";  // three bytes
    std::string suns;
    while (suns.size() < 256) suns += sun;
    const struct {
        std::string section;
        std::string kept;
    } cases[] = {
        {"S1", "S1"},
        {std::string(25, 's'), std::string(20, 's')},
        {suns, suns.substr(0, 18)},
        {"a" + suns, "a" + suns.substr(0, 18)},
        {"ab" + suns, "ab" + suns.substr(0, 18)},
        {"abc" + suns, "abc" + suns.substr(0, 15)},
        {"ab" + suns.substr(0, 18), "ab" + suns.substr(0, 18)},
    };
    for (const auto& c : cases) {
        json_object* root = json_object_new_object();
        json_object_object_add(root, "section", json_object_new_string(c.section.c_str()));
        CONTEXT context;
        EXPECT_TRUE(read_config(root, context));
        json_object_put(root);
        EXPECT_EQ(std::string(context.section), c.kept) << c.section.size();
    }
}

}  // namespace
}  // namespace corvantaquor::component::standard::emitters::file

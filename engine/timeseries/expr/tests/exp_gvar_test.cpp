// The global-variable table and the column aliases: counts from the
// initialisation string (and the ones that do not fit), names, setting
// and reading values, the stored form read back from damaged bytes,
// saving through the dictionary slots, the alias rules, and readers and
// writers on several threads at once.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "eci_exp.h"
#include "error_test_util.h"
#include "exp_test_util.h"

namespace {

/* Each test starts from a fresh table with the test counts, without the
 * dictionary slots a database's synchronisation leaves set (they would
 * write through a database that is gone), and from an empty error record:
 * the cases read the code a call left, which must not be one a test
 * before it left. */
class ExpGvar : public ::testing::Test {
  protected:
    void SetUp() override
    {
        eci_error_clear_all();
        eci_exp_gvar_set_dict(nullptr);
        eci_exp_gvar_end();
        ASSERT_EQ(0, eci_exp_gvar_init(TEST_GVAR_INIT));
        t = eci_exp_gvar_desc();
    }
    /* The table of the test counts again: a test that tried other counts
     * (200000 GVARs) would leave names valid that later tests of other
     * suites expect refused. */
    void TearDown() override
    {
        eci_exp_gvar_set_dict(nullptr);
        eci_exp_gvar_end();
        eci_exp_gvar_init(TEST_GVAR_INIT);
    }
    ecigvartbl_t *t = nullptr;
};

TEST_F(ExpGvar, CountsFromTheInitialisationString)
{
    struct Case {
        const char *init;
        int rc, code, pcount, gcount;
    };
    const Case cases[] = {
        {"GVAR_MAX_COUNT=10;", 0, 0, 32, 32},
        {"GVAR_MAX_COUNT=100;PVAR_MAX_COUNT=40;", 0, 0, 40, 100},
        {"gvar_max_count=;", 0, 0, 32, 32},
        // Beyond what the table can hold: refused, never wrapped.
        {"GVAR_MAX_COUNT=30000000;", -1, 149026, 0, 0},
        {"PVAR_MAX_COUNT=99999999999999999999;", -1, 149027, 0, 0},
        {"GVAR_MAX_COUNT=4294967328;", -1, 149026, 0, 0},
        {"GVAR_MAX_COUNT=12000000;PVAR_MAX_COUNT=12000000;", -1, 149026, 0, 0},
    };
    for (const Case &c : cases) {
        eci_exp_gvar_end();
        eci_error_clear_all();
        EXPECT_EQ(c.rc, eci_exp_gvar_init(c.init)) << c.init;
        ecigvartbl_t *g = eci_exp_gvar_desc();
        if (c.rc != 0) {
            EXPECT_EQ(c.code, last_code()) << c.init;
            EXPECT_EQ(nullptr, g) << c.init;
            continue;
        }
        ASSERT_NE(nullptr, g) << c.init;
        EXPECT_EQ(c.pcount, g->pcount) << c.init;
        EXPECT_EQ(c.gcount, g->gcount) << c.init;
        EXPECT_EQ(c.pcount + c.gcount, g->count) << c.init;
    }
    // With 200000 GVARs, numbers above 100000 resolve to their own
    // variable, and one past the count is refused.
    eci_exp_gvar_end();
    ASSERT_EQ(0, eci_exp_gvar_init("GVAR_MAX_COUNT=200000;"));
    ecigvartbl_t *g = eci_exp_gvar_desc();
    ASSERT_EQ(200000, g->gcount);
    EXPECT_EQ(&g->vars[g->pcount + 123456], eci_exp_gvar_get_int(g, "GVAR123456"));
    EXPECT_EQ(&g->vars[g->pcount + 199999], eci_exp_gvar_get_int(g, "GVAR199999"));
    EXPECT_EQ(nullptr, eci_exp_gvar_get_int(g, "GVAR1234567"));
    EXPECT_EQ(149026, last_code());
    EXPECT_EQ(nullptr, eci_exp_gvar_get_int(g, "GVAR99999999999999999999"));
    EXPECT_EQ(149026, last_code());
    // A second init changes nothing.
    EXPECT_EQ(0, eci_exp_gvar_init("GVAR_MAX_COUNT=50;"));
    EXPECT_EQ(g, eci_exp_gvar_desc());
}

TEST_F(ExpGvar, Names)
{
    ecivar_t *g7 = &t->vars[t->pcount + 7];
    struct Case {
        const char *name;
        ecivar_t *want;
        int code;
    };
    const Case cases[] = {
        {"GVAR7", g7, 0},          {"gvar7", g7, 0},         {"$GVAR7", g7, 0},
        {"GVAR07", g7, 0},         {"GVAR", &t->vars[t->pcount], 0},
        {"PVAR31", &t->vars[31], 0}, {"$pvar0", &t->vars[0], 0},
        {"GVARX", nullptr, 149025}, {"GVAR-1", nullptr, 149025}, {"XVAR1", nullptr, 149025},
        {"GVAR00000000000000000000000000007", nullptr, 149025}, // 33 characters
        {"GVAR40", nullptr, 149026}, {"PVAR32", nullptr, 149027},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, eci_exp_gvar_get_int(t, c.name)) << c.name;
        EXPECT_EQ(c.code, last_code()) << c.name;
    }
    EXPECT_STREQ("GVAR7", g7->name);
    EXPECT_STREQ("PVAR0", t->vars[0].name);
}

TEST_F(ExpGvar, SetAndReadValues)
{
    const double d = 2.5;
    const int64_t i = -7;
    const uint64_t u = UINT64_MAX;
    const std::string t127(127, 'x'), t128(128, 'y');
    struct Case {
        const char *name;
        int type;
        const void *data;
        int32_t len;
        int code;     // of the set
        int out_type; // read back
        int32_t out_len;
    };
    const Case cases[] = {
        {"GVAR1", ECI_EXP_T_DOUBLE, &d, 8, 0, ECI_EXP_T_DOUBLE, 8},
        {"GVAR2", ECI_EXP_T_INT, &i, 8, 0, ECI_EXP_T_INT, 8},
        {"GVAR3", ECI_EXP_T_UINT, &u, 8, 0, ECI_EXP_T_UINT, 8},
        {"GVAR4", ECI_EXP_T_TEXT, "abc", 4, 0, ECI_EXP_T_TEXT, 3},
        {"GVAR5", ECI_EXP_T_TEXT, t127.c_str(), 128, 0, ECI_EXP_T_TEXT, 127},
        {"GVAR6", ECI_EXP_T_BINARY, "\x01\x00\x02", 3, 0, ECI_EXP_T_BINARY, 3},
        // A text without its terminator within the length is cut, and
        // always terminated.
        {"GVAR7", ECI_EXP_T_TEXT, "abcdef", 3, 0, ECI_EXP_T_TEXT, 2},
        {"GVAR8", ECI_EXP_T_NULL, nullptr, 0, 0, ECI_EXP_T_INT, 8},
        {"GVAR9", ECI_EXP_T_TEXT, t128.c_str(), 129, 149028, ECI_EXP_T_INT, 8},
        {"GVAR10", ECI_EXP_T_DOUBLE, &d, 4, 149020, ECI_EXP_T_INT, 8},
        {"GVAR11", ECI_EXP_T_DOUBLE, nullptr, 8, 149018, ECI_EXP_T_INT, 8},
        {"GVAR12", ECI_EXP_T_TIMESTAMP, &d, 8, 149021, ECI_EXP_T_INT, 8},
        {"GVAR99", ECI_EXP_T_INT, &i, 8, 149026, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.code == 0 ? 0 : -1, eci_exp_gvar_set_value_int(t, c.name, c.type, c.data, c.len)) << c.name;
        EXPECT_EQ(c.code, last_code()) << c.name;
        if (c.out_type == 0) continue;
        char buf[200];
        int type = -1;
        int32_t len = -1;
        ASSERT_EQ(0, eci_exp_gvar_get_value_int(t, c.name, &type, buf, sizeof buf, &len)) << c.name;
        EXPECT_EQ(c.out_type, type) << c.name;
        EXPECT_EQ(c.out_len, len) << c.name;
        ecivar_t *v = eci_exp_gvar_get_int(t, c.name);
        if (type == ECI_EXP_T_TEXT) {
            EXPECT_EQ(0, v->val.w.s[v->val.len]) << c.name;
        }
    }
    char small[2];
    int type;
    int32_t len;
    EXPECT_EQ(-1, eci_exp_gvar_get_value_int(t, "GVAR4", &type, small, 2, &len));
    EXPECT_EQ(149029, last_code());
    EXPECT_EQ(-1, eci_exp_gvar_get_value_int(t, "GVAR4", &type, small, 0, &len));
    EXPECT_EQ(149018, last_code());
    EXPECT_EQ(-1, eci_exp_gvar_get_value_int(t, "NAME", &type, small, 2, &len));
    EXPECT_EQ(149030, last_code());
    // Clearing gives the integer 0 and marks a PVAR changed.
    t->vars[3].vflags &= (uint16_t)~ECI_EXP_VF_CHANGED;
    ASSERT_EQ(0, eci_exp_gvar_clear_int(t, "PVAR3"));
    EXPECT_EQ(ECI_EXP_T_INT, t->vars[3].val.type);
    EXPECT_NE(0, t->vars[3].vflags & ECI_EXP_VF_CHANGED);
}

TEST_F(ExpGvar, StoredFormRoundTrip)
{
    const double d = -0.5;
    const uint64_t u = 1ULL << 63;
    struct Case {
        int type;
        const void *data;
        int32_t len;
        int32_t form_len;
    };
    const Case cases[] = {
        {ECI_EXP_T_DOUBLE, &d, 8, 11}, {ECI_EXP_T_UINT, &u, 8, 11}, {ECI_EXP_T_TEXT, "hello", 6, 8},
        {ECI_EXP_T_TEXT, "", 1, 3},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, eci_exp_gvar_set_value_int(t, "GVAR1", c.type, c.data, c.len));
        uint8_t form[140];
        int32_t n = 0;
        ASSERT_EQ(0, eci_exp_gvar_create_sdat_int(eci_exp_gvar_get_int(t, "GVAR1"), form, sizeof form, &n));
        EXPECT_EQ(c.form_len, n);
        ecivar_t *p = &t->vars[1];
        p->vflags = ECI_EXP_VF_ASSIGN | ECI_EXP_VF_PERSIST | ECI_EXP_VF_CHANGED;
        ASSERT_EQ(0, eci_exp_gvar_set_sdat_int(t, "PVAR1", form, n));
        ecivar_t *g = eci_exp_gvar_get_int(t, "GVAR1");
        EXPECT_EQ(g->val.type, p->val.type);
        EXPECT_EQ(g->val.len, p->val.len);
        if (c.type == ECI_EXP_T_TEXT) EXPECT_STREQ(g->val.w.s, p->val.w.s);
        else EXPECT_EQ(g->val.w.u, p->val.w.u);
        // Restored, and not changed: it came from storage.
        EXPECT_EQ(ECI_EXP_VF_RESTORED, p->vflags & (ECI_EXP_VF_RESTORED | ECI_EXP_VF_CHANGED));
    }
    // A buffer too short for the form.
    uint8_t tiny[5];
    int32_t n;
    ASSERT_EQ(0, eci_exp_gvar_set_value_int(t, "GVAR1", ECI_EXP_T_TEXT, "hello", 6));
    EXPECT_EQ(-1, eci_exp_gvar_create_sdat_int(eci_exp_gvar_get_int(t, "GVAR1"), tiny, sizeof tiny, &n));
    EXPECT_EQ(149030, last_code());
    ASSERT_EQ(0, eci_exp_gvar_set_value_int(t, "GVAR1", ECI_EXP_T_BINARY, "ab", 2));
    EXPECT_EQ(-1, eci_exp_gvar_create_sdat_int(eci_exp_gvar_get_int(t, "GVAR1"), tiny, sizeof tiny, &n));
    EXPECT_EQ(149021, last_code());
}

TEST_F(ExpGvar, DamagedStoredForms)
{
    // type, length (little-endian here), payload: each case one damaged
    // field, read from exactly the bytes given.
    auto form = [](uint8_t type, uint16_t len, const std::string &payload) {
        std::string f(3, '\0');
        f[0] = (char)type;
        memcpy(&f[1], &len, 2);
        return f + payload;
    };
    const std::string t127(127, 'q'), t128(128, 'q');
    struct Case {
        const char *what;
        std::string bytes;
        int code;
    };
    const Case cases[] = {
        {"header cut", std::string("\x10\x08", 2), 149020},
        {"empty", std::string(), 149020},
        {"length beyond the bytes", form(ECI_EXP_T_INT, 8, "1234567"), 149020},
        {"number of 4 bytes", form(ECI_EXP_T_DOUBLE, 4, "1234"), 149020},
        {"number of 9 bytes", form(ECI_EXP_T_UINT, 9, "123456789"), 149020},
        {"null with a payload", form(ECI_EXP_T_NULL, 1, "x"), 149020},
        {"text of 128 bytes", form(ECI_EXP_T_TEXT, 128, t128), 149028},
        {"binary", form(ECI_EXP_T_BINARY, 2, "ab"), 149021},
        {"unknown type", form(99, 0, ""), 149021},
        {"text of 127 bytes", form(ECI_EXP_T_TEXT, 127, t127), 0},
        // Bytes after the payload are not part of the text.
        {"text with trailing bytes", form(ECI_EXP_T_TEXT, 3, "abcXYZ"), 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, eci_exp_gvar_set_value_int(t, "PVAR2", ECI_EXP_T_TEXT, "before", 7));
        int rc = eci_exp_gvar_set_sdat_int(t, "PVAR2", c.bytes.data(), (int32_t)c.bytes.size());
        EXPECT_EQ(c.code == 0 ? 0 : -1, rc) << c.what;
        EXPECT_EQ(c.code, last_code()) << c.what;
        const ecival_t &v = t->vars[2].val;
        if (c.code != 0) {
            EXPECT_STREQ("before", v.w.s) << c.what << ": a refused form changes nothing";
            continue;
        }
        ASSERT_EQ(ECI_EXP_T_TEXT, v.type) << c.what;
        EXPECT_EQ('\0', v.w.s[v.len]) << c.what;
        EXPECT_EQ((size_t)v.len, strlen(v.w.s)) << c.what;
    }
    EXPECT_STREQ("abc", t->vars[2].val.w.s);
    // Only PVARs within this process's count are restored; the others are
    // skipped without an error.
    const std::string f = form(ECI_EXP_T_TEXT, 1, "z");
    ASSERT_EQ(0, eci_exp_gvar_set_value_int(t, "GVAR2", ECI_EXP_T_TEXT, "keep", 5));
    EXPECT_EQ(0, eci_exp_gvar_set_sdat_int(t, "GVAR2", f.data(), (int32_t)f.size()));
    EXPECT_EQ(0, eci_exp_gvar_set_sdat_int(t, "PVAR500", f.data(), (int32_t)f.size()));
    EXPECT_EQ(0, last_code());
    EXPECT_STREQ("keep", eci_exp_gvar_get_int(t, "GVAR2")->val.w.s);
}

struct Saved {
    static std::vector<std::string> log;
    static int fail_at;
    static int pvar(void *, const char *name, const void *, int32_t len)
    {
        log.push_back(std::string(name) + ":" + std::to_string(len));
        return (int)log.size() == fail_at ? -1 : 0;
    }
    static int alias(void *, const char *alias, const char *column, uint32_t flags)
    {
        log.push_back(std::string(alias) + "=" + column + ":" + std::to_string(flags));
        return (int)log.size() == fail_at ? -1 : 0;
    }
};
std::vector<std::string> Saved::log;
int Saved::fail_at = 0;

TEST_F(ExpGvar, SavingThroughTheDictionarySlots)
{
    const int64_t one = 1;
    for (int i = 0; i < t->pcount; i++) t->vars[i].vflags &= (uint16_t)~ECI_EXP_VF_CHANGED;
    ASSERT_EQ(0, eci_exp_gvar_set_value_int(t, "PVAR4", ECI_EXP_T_INT, &one, 8));
    ASSERT_EQ(0, eci_exp_gvar_set_value_int(t, "GVAR4", ECI_EXP_T_INT, &one, 8));
    ASSERT_EQ(0, eci_exp_alias_set_int(t, "a1", "col1", 1, 1));
    ASSERT_EQ(0, eci_exp_alias_set_int(t, "a2", "col2", 1, 0)); // not for the dictionary
    // No dictionary yet: nothing is saved and the marks stay.
    EXPECT_EQ(0, eci_exp_gvar_save(t));
    EXPECT_NE(0, t->vars[4].vflags & ECI_EXP_VF_CHANGED);

    static const ecigvardict_t dict = {Saved::pvar, Saved::alias};
    eci_exp_gvar_set_dict(&dict);
    Saved::log.clear();
    Saved::fail_at = 1;
    EXPECT_EQ(-1, eci_exp_gvar_save(t));
    EXPECT_NE(0, t->vars[4].vflags & ECI_EXP_VF_CHANGED) << "a failed save keeps the mark";
    Saved::log.clear();
    Saved::fail_at = 0;
    EXPECT_EQ(2, eci_exp_gvar_save(t));
    EXPECT_EQ((std::vector<std::string>{"PVAR4:11", "a1=col1:17"}), Saved::log);
    Saved::log.clear();
    EXPECT_EQ(0, eci_exp_gvar_save(t)) << "saved once";
    // A removal is work too.
    ASSERT_EQ(0, eci_exp_alias_unset_int(t, "a1", 1));
    EXPECT_EQ(1, eci_exp_gvar_save(t));
    EXPECT_EQ((std::vector<std::string>{"a1=col1:28"}), Saved::log);
}

TEST_F(ExpGvar, AliasRules)
{
    auto col = [&](const char *alias) {
        const char *c = eci_exp_alias_search_name_int(t, alias);
        return std::string(c != nullptr ? c : "-");
    };
    // ALIAS a AS x, then ALIAS b AS x: x names b.
    ASSERT_EQ(0, eci_exp_alias_set_int(t, "x", "a", 1, 0));
    ASSERT_EQ(0, eci_exp_alias_set_int(t, "x", "b", 1, 0));
    EXPECT_EQ("b", col("x"));
    // ALIAS c AS y, then ALIAS c AS z: y is removed, z names c.
    ASSERT_EQ(0, eci_exp_alias_set_int(t, "y", "c", 1, 0));
    const char *held = eci_exp_alias_search_name_int(t, "y");
    ASSERT_EQ(0, eci_exp_alias_set_int(t, "z", "c", 1, 0));
    EXPECT_EQ("-", col("y"));
    EXPECT_EQ("c", col("z"));
    EXPECT_STREQ("c", held) << "a name a reader holds stays valid";
    // Names compare exactly; the same column again changes nothing.
    EXPECT_EQ("-", col("X"));
    uint32_t before = t->aliases[0].flags;
    ASSERT_EQ(0, eci_exp_alias_set_int(t, "x", "b", 1, 1));
    EXPECT_EQ(before, t->aliases[0].flags);
    // UNALIAS of an alias that does not exist succeeds.
    EXPECT_EQ(0, eci_exp_alias_unset_int(t, "nothing", 0));
    // Errors.
    const std::string n255(255, 'n'), n256(256, 'n');
    EXPECT_EQ(0, eci_exp_alias_set_int(t, n255.c_str(), "c255", 1, 0));
    EXPECT_EQ(-1, eci_exp_alias_set_int(t, n256.c_str(), "c", 1, 0));
    EXPECT_EQ(149031, last_code());
    EXPECT_EQ(-1, eci_exp_alias_set_int(t, "a", n256.c_str(), 1, 0));
    EXPECT_EQ(149031, last_code());
    EXPECT_EQ(-1, eci_exp_alias_set_int(t, "", "c", 1, 0));
    EXPECT_EQ(49021, last_code());
    EXPECT_EQ(-1, eci_exp_alias_set_int(nullptr, "a", "c", 1, 0));
    EXPECT_EQ(49021, last_code());
}

TEST_F(ExpGvar, AliasFlags)
{
    struct Step {
        const char *alias, *column; // column null: unset
        int replace, persist;
        uint32_t want; // flags of the entry of alias afterwards
    };
    const Step steps[] = {
        {"l", "c1", 0, 0, 0x08},   // loaded from the dictionary
        {"l", "c2", 1, 1, 0x1A},   // loaded, column changed, to be saved
        {"n", "c3", 1, 0, 0x01},   // new
        {"n", "c4", 1, 1, 0x11},   // changed
        {"l", nullptr, 0, 1, 0x1C}, // loaded, removed
        {"n", nullptr, 0, 0, 0x04},
    };
    for (const Step &s : steps) {
        int rc = s.column != nullptr ? eci_exp_alias_set_int(t, s.alias, s.column, s.replace, s.persist)
                                     : eci_exp_alias_unset_int(t, s.alias, s.persist);
        ASSERT_EQ(0, rc) << s.alias;
        // The newest entry of that alias.
        uint32_t flags = 0;
        for (int32_t i = 0; i < t->acount; i++)
            if (strcmp(t->aliases[i].alias, s.alias) == 0) flags = t->aliases[i].flags;
        EXPECT_EQ(s.want, flags) << s.alias << " -> " << (s.column ? s.column : "unset");
    }
}

TEST_F(ExpGvar, AliasTableGrows)
{
    char a[32], c[32];
    for (int i = 0; i < 1000; i++) {
        snprintf(a, sizeof a, "alias%d", i);
        snprintf(c, sizeof c, "col%d", i);
        ASSERT_EQ(0, eci_exp_alias_set_int(t, a, c, 1, 0));
    }
    EXPECT_EQ(1000, t->acount);
    EXPECT_EQ(1024, t->acap);
    EXPECT_STREQ("col0", eci_exp_alias_search_name_int(t, "alias0"));
    EXPECT_STREQ("col999", eci_exp_alias_search_name_int(t, "alias999"));
}

/* A long run of ALIAS and UNALIAS over a few hundred names, the entry
 * array growing past several rebuilds of its index: after each step every
 * alias names what a model of the rules says (an alias names one column, a
 * column has one alias; a removed alias names nothing). */
TEST_F(ExpGvar, AliasLookupsFollowEveryChange)
{
    constexpr int kNames = 300, kSteps = 12000;
    std::map<std::string, std::string> model; // alias -> column
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000003u; };
    for (int step = 0; step < kSteps; step++) {
        std::string a = "a" + std::to_string(next() % kNames), c = "c" + std::to_string(next() % kNames);
        if (next() % 5 == 0) {
            ASSERT_EQ(0, eci_exp_alias_unset_int(t, a.c_str(), 0));
            model.erase(a);
        } else {
            ASSERT_EQ(0, eci_exp_alias_set_int(t, a.c_str(), c.c_str(), 1, step % 2));
            for (auto it = model.begin(); it != model.end();)
                it = it->second == c && it->first != a ? model.erase(it) : std::next(it);
            model[a] = c;
        }
        if (step % 97 != 0 && step != kSteps - 1) continue;
        for (int i = 0; i < kNames; i++) {
            std::string name = "a" + std::to_string(i);
            const char *got = eci_exp_alias_search_name_int(t, name.c_str());
            auto want = model.find(name);
            ASSERT_EQ(want != model.end(), got != nullptr) << name << " at step " << step;
            if (got != nullptr) {
                ASSERT_EQ(want->second, got) << name << " at step " << step;
            }
        }
    }
    EXPECT_GT(t->acount, 1000); // entries are kept: the index was rebuilt several times
}

/* Two entries of one alias loaded from the dictionary: the first is the
 * alias, and once it is removed the second is. */
TEST_F(ExpGvar, AliasLoadedTwiceIsFoundAtItsFirstEntry)
{
    ASSERT_EQ(0, eci_exp_alias_set_int(t, "d", "c1", 0, 0));
    ASSERT_EQ(0, eci_exp_alias_set_int(t, "d", "c2", 0, 0));
    EXPECT_STREQ("c1", eci_exp_alias_search_name_int(t, "d"));
    ASSERT_EQ(0, eci_exp_alias_unset_int(t, "d", 0));
    EXPECT_STREQ("c2", eci_exp_alias_search_name_int(t, "d"));
    ASSERT_EQ(0, eci_exp_alias_unset_int(t, "d", 0));
    EXPECT_EQ(nullptr, eci_exp_alias_search_name_int(t, "d"));
}

/* Setting 16N aliases costs less than 64 times setting N: each costs about
 * the same however many the table holds (16 times), where a walk of every
 * entry at each costs 256 times. Before, each ALIAS walked every entry twice
 * (0.3 s against 1.2 s at 8,000 and twice that): a component making one
 * aliased column a register paid the square of its registers. The fastest
 * of three in the thread's processor time, a fresh table each; 2N against
 * N with a bound of 3 failed on a machine at load 15 (3.3 times), 4N
 * against N with a bound of 8 at load 20 (8.9 times: a larger table misses
 * the caches a busy machine shares more often). */
TEST_F(ExpGvar, AliasSetCostGrowsWithTheAliasesSetAlone)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers' checks of every allocation and access outweigh and vary the costs compared.
    GTEST_SKIP() << "a cost ratio is measured in builds without sanitizers";
#endif
    constexpr int kAliases = 8000;
    auto cpu_us = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return (double)now.tv_sec * 1e6 + (double)now.tv_nsec / 1e3;
    };
    auto fill = [&](int n) {
        eci_exp_gvar_end();
        EXPECT_EQ(0, eci_exp_gvar_init(TEST_GVAR_INIT));
        t = eci_exp_gvar_desc();
        char a[48], c[48];
        double start = cpu_us();
        for (int i = 0; i < n; i++) {
            snprintf(a, sizeof a, "plc:register%d", i);
            snprintf(c, sizeof c, "plc/1/register%d:7:0:0", i);
            EXPECT_EQ(0, eci_exp_alias_set_int(t, a, c, 1, 0));
        }
        return cpu_us() - start;
    };
    double single = 1e18, sixteen = 1e18;
    for (int round = 0; round < 3; round++) {
        single = std::min(single, fill(kAliases));
        sixteen = std::min(sixteen, fill(16 * kAliases));
    }
    RecordProperty("single_us", std::to_string(single));
    RecordProperty("sixteen_times_us", std::to_string(sixteen));
    EXPECT_LT(sixteen, 64 * single) << single << " us for " << kAliases << " aliases, " << sixteen
                                    << " us for 16 times as many";
    EXPECT_STREQ("plc/1/register0:7:0:0", eci_exp_alias_search_name_int(t, "plc:register0"));
}

TEST_F(ExpGvar, ReadersAndWritersOnSeveralThreads)
{
    // Writers change aliases and a text variable while readers look the
    // aliases up and evaluate the variable: every value read is one that
    // was written, whole (a text always matches its length).
    const char *texts[] = {"a", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "cc"};
    const char *cols[] = {"temperature", "pressure_of_the_second_pump"};
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 5000; i++) {
            eci_exp_alias_set_int(t, "x", cols[i % 2], 1, 0);
            if (i % 7 == 0) eci_exp_alias_unset_int(t, "x", 0);
            char a[16];
            snprintf(a, sizeof a, "w%d", i % 50);
            eci_exp_alias_set_int(t, a, cols[i % 2], 1, 0);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 5000; i++) {
            const char *s = texts[i % 3];
            eci_exp_gvar_set_value_int(t, "GVAR3", ECI_EXP_T_TEXT, s, (int32_t)strlen(s) + 1);
            const int64_t n = i;
            if (i % 5 == 0) eci_exp_gvar_set_value_int(t, "GVAR3", ECI_EXP_T_INT, &n, 8);
        }
    });
    for (int r = 0; r < 2; r++)
        threads.emplace_back([&] {
            Compiled x("GVAR3");
            while (!stop.load()) {
                const char *c = eci_exp_alias_search_name_int(t, "x");
                if (c != nullptr && strcmp(c, cols[0]) != 0 && strcmp(c, cols[1]) != 0) bad++;
                ecival_t *v;
                if (eci_exp_code_run_expr(x.e, &v) != 0) {
                    bad++;
                    continue;
                }
                if (v->type == ECI_EXP_T_TEXT) {
                    bool known = false;
                    for (const char *s : texts) known |= (size_t)v->len == strlen(s);
                    if (!known || v->w.s == nullptr) bad++;
                } else if (v->type != ECI_EXP_T_INT) {
                    bad++;
                }
            }
        });
    threads[0].join();
    threads[1].join();
    stop = true;
    for (size_t i = 2; i < threads.size(); i++) threads[i].join();
    EXPECT_EQ(0, bad.load());
}

} // namespace

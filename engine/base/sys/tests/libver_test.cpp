// Library version: the record, the feature flags and the banner in both
// its forms, as golden texts.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "eci_libver.h"
#include "eci_svdefs.h"
#include "libver_int.h"

namespace {

// Checks the version record, the feature flags and the text made from them against golden texts.
// The text comes either from eci_prt_libver through a captured stdout, or from eci_libver_print_to
// through a memory stream that Print turns into a string. The service and client sections also
// depend on the global tables g_psvdefs and g_pcldefs, so the tests that compare a complete banner
// use a fixture that fills these tables and puts them back. The remaining golden pieces are
// constants joined in printing order.
const char kFlagsLine[] =
    "  Flags : 0000000000000000000000000000000000000000000000011100001111000001\n";

// Ends with the flags line, 64 binary digits with the highest bit first: 0x1C3C1 gives 47 zeros
// and then 11100001111000001. SdkBanner cuts this line off again, so it has to stay the last
// piece.
const std::string kTail = std::string("\n[Language]\n"
                                      "  Default         : UTF-8\n"
                                      "\n[Compile]\n"
                                      "  Config Platform : Intel x86_64 Linux\n"
                                      "  Complie Time    : Apr  1 2024 05:09:16\n") +
                          kFlagsLine;

// Belongs to the plain banner alone, as the SDK form prints just the Debug and Compress lines
// here. Texts are compared byte for byte, so the column padding counts too.
const std::string kSupport = "\n[Support]\n"
                             "  KVS             : enable\n"
                             "  RDBMS           : disable\n"
                             "  TSDB            : enable\n"
                             "  Debug           : disable\n"
                             "  Compress        : enable\n"
                             "  N-gram index    : enable\n"
                             "  K-tree index    : enable\n"
                             "  Z-tree index    : enable\n"
                             "  Encrypt         : disable\n"
                             "  Neon            : disable\n"
                             "  Tran compress   : disable\n"
                             "  CS Service      : enable\n"
                             "  RT Thread       : enable\n";

std::string Print(const ecilibver_t &ver, uint64_t flags)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    // The marker text makes the caller's comparison fail with a readable reason.
    if (out == nullptr)
        return "<no stream>";
    eci_libver_print_to(out, &ver, flags);
    // open_memstream guarantees the pointer and size only after a flush or close, so both are read
    // after this call. The buffer then belongs to this function and is freed once copied.
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

// A service or client definition that has only a name and a version.
template <typename Def>
Def Versioned(const char *name, int major, int minor, int patch)
{
    // Value initialization zeroes the members that are not set below.
    Def d{};
    d.name = name;
    d.major = major;
    d.minor = minor;
    d.patch = patch;
    return d;
}

// Puts test definitions into the service and client tables and restores
// whatever stood there before.
class LibverTables : public ::testing::Test {
protected:
    // Saves both tables before the first slot is overwritten. Of the services only rep and dbsv
    // should be listed; an empty name, a major of -1 and the fifth slot each keep an entry out.
    // The client table also has a null slot, which must not end the list, because zezizi behind it
    // is still expected.
    void SetUp() override
    {
        for (int i = 0; i < ECI_SVDEFS_SLOTS; i++)
            saved_sv_[i] = g_psvdefs[i];
        for (int i = 0; i < ECI_CLDEFS_SLOTS; i++)
            saved_cl_[i] = g_pcldefs[i];
        g_psvdefs[0] = &rep_;
        g_psvdefs[1] = &unnamed_;
        g_psvdefs[2] = &dbsv_;
        g_psvdefs[3] = &withdrawn_;
        g_psvdefs[4] = &beyond_;
        g_pcldefs[0] = &rep_cl_;
        g_pcldefs[1] = nullptr;
        g_pcldefs[2] = &withdrawn_cl_;
        g_pcldefs[3] = &kvs_cl_;
        g_pcldefs[4] = &beyond_cl_;
    }
    // The tables hold pointers to members of this fixture, so the old ones must be back before the
    // object is destroyed; gtest runs TearDown ahead of the destructor.
    void TearDown() override
    {
        for (int i = 0; i < ECI_SVDEFS_SLOTS; i++)
            g_psvdefs[i] = saved_sv_[i];
        for (int i = 0; i < ECI_CLDEFS_SLOTS; i++)
            g_pcldefs[i] = saved_cl_[i];
    }

    const ecisvdef_t rep_ = Versioned<ecisvdef_t>("rep", 0, 0, 1);
    // The version is a valid 1.2.3, so only the empty name can be the reason it is left out.
    const ecisvdef_t unnamed_ = Versioned<ecisvdef_t>("", 1, 2, 3);
    const ecisvdef_t dbsv_ = Versioned<ecisvdef_t>("dbsv", 1, 0, 0);
    const ecisvdef_t withdrawn_ = Versioned<ecisvdef_t>("gone", -1, 0, 0);
    const ecisvdef_t beyond_ = Versioned<ecisvdef_t>("five", 5, 5, 5); // id 5 is never listed
    const ecicldef_t rep_cl_ = Versioned<ecicldef_t>("rep", 0, 0, 1);
    const ecicldef_t withdrawn_cl_ = Versioned<ecicldef_t>("gone", -1, 1, 1);
    const ecicldef_t kvs_cl_ = Versioned<ecicldef_t>("zezizi", 1, 0, 1);
    const ecicldef_t beyond_cl_ = Versioned<ecicldef_t>("five", 5, 5, 5);
    const ecisvdef_t *saved_sv_[ECI_SVDEFS_SLOTS];
    const ecicldef_t *saved_cl_[ECI_CLDEFS_SLOTS];
};

TEST(Libver, RecordAndFlags)
{
    ecilibver_t v;
    eci_get_libver(&v);
    EXPECT_EQ(v.major, 7);
    // A minor of -1 means the component is absent, and the plain banner then has no RDMS line.
    EXPECT_EQ(v.rdbms_minor, -1);
    EXPECT_EQ(v.rdbms_rev, -1);
    EXPECT_EQ(v.kvs_minor, 3);
    EXPECT_EQ(v.kvs_rev, 1);
    EXPECT_EQ(v.sdts_minor, 1);
    EXPECT_EQ(v.sdts_rev, 1);
    EXPECT_EQ(v.unused[0], 3);
    EXPECT_EQ(v.unused[1], 0);
    EXPECT_EQ(v.client_minor, -1);
    EXPECT_EQ(v.client_rev, -1);
    EXPECT_EQ(v.dbfmt_major, 5);
    EXPECT_EQ(v.dbfmt_minor, 0);
    EXPECT_EQ(v.lang, 2);
    EXPECT_STREQ(v.platform, "Intel x86_64 Linux");
    EXPECT_STREQ(v.cdate, "Apr  1 2024");
    EXPECT_STREQ(v.ctime, "05:09:16");
    // A null record must be accepted; the call only has to return.
    eci_get_libver(nullptr);

    // Bits 0, 6 to 9 and 14 to 16 are set.
    EXPECT_EQ(eci_get_libff(), 0x1C3C1u);
}

TEST_F(LibverTables, Banner)
{
    // The KVS and SDTS lines join the shared major 7 with their own minor and revision, while
    // DBFMT has its own major and no revision.
    const std::string expected = std::string(" *** Corvanta7 library information ***\n"
                                             "\n[Version]\n"
                                             "  KVS   ver       : 7.3.1\n"
                                             "  SDTS  ver       : 7.1.1\n"
                                             "  DBFMT ver       : 5.0\n") +
                                 kSupport +
                                 "\n[CS Service]\n"
                                 "  rep             : 0.0.1\n"
                                 "  dbsv            : 1.0.0\n" +
                                 kTail;
    ::testing::internal::CaptureStdout();
    eci_prt_libver();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
}

TEST_F(LibverTables, SdkBanner)
{
    ecilibver_t v;
    eci_get_libver(&v);
    // The SDK version is built from rdbms_minor, rdbms_rev and unused[0], which the library sets
    // to 3, hence 2.4.3. The client version takes the shared major, hence 7.6.8.
    v.rdbms_minor = 2;
    v.rdbms_rev = 4;
    v.client_minor = 6;
    v.client_rev = 8;
    // sizeof counts the closing NUL, so the substr drops exactly the 75 characters of the old
    // flags line. The new one differs in a single digit, bit 17, which ECI_LIBFF_SDK adds.
    const std::string expected =
        std::string(" *** Corvanta7 Pelor Kit SDK library information ***\n"
                    "\n[Pelor Kit SDK Version]\n"
                    "  version         : 2.4.3\n"
                    "\n[Client Version]\n"
                    "  version         : 7.6.8\n"
                    "\n[Client]\n"
                    "  rep             : 0.0.1\n"
                    "  zezizi          : 1.0.1\n"
                    "\n[Support]\n"
                    "  Debug           : disable\n"
                    "  Compress        : enable\n") +
        kTail.substr(0, kTail.size() - sizeof(kFlagsLine) + 1) +
        "  Flags : 0000000000000000000000000000000000000000000000111100001111000001\n";
    EXPECT_EQ(Print(v, eci_get_libff() | ECI_LIBFF_SDK), expected);
}

TEST(Libver, VersionLinesFollowPresentComponents)
{
    ecilibver_t v;
    eci_get_libver(&v);
    v.rdbms_minor = 9;
    v.rdbms_rev = 2;
    v.kvs_minor = ECI_LIBVER_ABSENT;
    v.platform = nullptr;
    // This test leaves the global tables alone, so it searches for single parts of the text
    // instead of comparing all of it.
    const std::string text = Print(v, 0);
    // Finding the RDMS line between the heading and the SDTS line shows that a present component
    // appears and that nothing is printed for KVS in between.
    EXPECT_NE(text.find("\n[Version]\n  RDMS  ver       : 7.9.2\n  SDTS  ver       : 7.1.1\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("KVS   ver"), std::string::npos);
    // A null platform prints as an empty value.
    EXPECT_NE(text.find("  Config Platform : \n"), std::string::npos);
    EXPECT_NE(text.find("  KVS             : disable\n"), std::string::npos);
    EXPECT_NE(text.find("  Flags : " + std::string(64, '0') + "\n"), std::string::npos);
}

} // namespace

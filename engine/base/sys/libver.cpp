/*
 * The library's version record and build feature flags, and the banner
 * that prints them.
 *
 * Components that are not part of the build carry a minor version of
 * ECI_LIBVER_ABSENT and are left out of the banner. The service and client
 * lines come from the service framework's definition tables as they stand
 * when the banner is printed.
 */
#include "eci_libver.h"

#include <stdio.h>

#include "eci_code.h"
#include "eci_svdefs.h"
#include "libver_int.h"

namespace {

const ecilibver_t g_libver = {
    7,                        /* major */
    ECI_LIBVER_ABSENT,        /* RDBMS minor */
    ECI_LIBVER_ABSENT,        /* RDBMS revision */
    3,                        /* KVS minor */
    1,                        /* KVS revision */
    1,                        /* SDTS minor */
    1,                        /* SDTS revision */
    {3, 0},
    ECI_LIBVER_ABSENT,        /* client minor */
    ECI_LIBVER_ABSENT,        /* client revision */
    5,                        /* database format major */
    0,                        /* database format minor */
    ECILANG_UTF8,
    "Intel x86_64 Linux",
    "Apr  1 2024",
    "05:09:16",
};

const uint64_t g_libff = ECI_LIBFF_KVS | ECI_LIBFF_COMPRESS | ECI_LIBFF_NGRAM |
                         ECI_LIBFF_KTREE | ECI_LIBFF_ZTREE | ECI_LIBFF_CS_SERVICE |
                         ECI_LIBFF_RT_THREAD | ECI_LIBFF_TSDB;

/* Service ids that the banner lists. */
constexpr int kFirstId = 1;
constexpr int kLastId = 4;

const char *able(uint64_t flags, uint64_t bit) { return (flags & bit) != 0 ? "enable" : "disable"; }

const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

bool named(const char *name) { return name != nullptr && *name != '\0'; }

void print_version(FILE *out, const char *label, int major, int8_t minor, int8_t rev)
{
    fprintf(out, "  %s: %d.%d.%d\n", label, major, minor, rev);
}

/* Services and clients are listed alike: each id whose definition has a
 * name and a version (major -1 marks a withdrawn one). */
template <typename Def>
void print_defs(FILE *out, const char *title, const Def *(*get)(int id))
{
    fprintf(out, "\n[%s]\n", title);
    for (int id = kFirstId; id <= kLastId; id++) {
        const Def *def = get(id);
        if (def == nullptr || !named(def->name) || def->major == -1)
            continue;
        fprintf(out, "  %-16s: %d.%d.%d\n", def->name, def->major, def->minor, def->patch);
    }
}

void print_head(FILE *out, const ecilibver_t *v, uint64_t ff)
{
    fprintf(out, " *** Corvanta%d library information ***\n", v->major);
    fprintf(out, "\n[Version]\n");
    if (v->rdbms_minor != ECI_LIBVER_ABSENT)
        print_version(out, "RDMS  ver       ", v->major, v->rdbms_minor, v->rdbms_rev);
    if (v->kvs_minor != ECI_LIBVER_ABSENT)
        print_version(out, "KVS   ver       ", v->major, v->kvs_minor, v->kvs_rev);
    if (v->sdts_minor != ECI_LIBVER_ABSENT)
        print_version(out, "SDTS  ver       ", v->major, v->sdts_minor, v->sdts_rev);
    fprintf(out, "  DBFMT ver       : %d.%d\n", v->dbfmt_major, v->dbfmt_minor);

    fprintf(out, "\n[Support]\n");
    fprintf(out, "  KVS             : %s\n", able(ff, ECI_LIBFF_KVS));
    fprintf(out, "  RDBMS           : %s\n", able(ff, ECI_LIBFF_RDBMS));
    fprintf(out, "  TSDB            : %s\n", able(ff, ECI_LIBFF_TSDB));
    fprintf(out, "  Debug           : %s\n", able(ff, ECI_LIBFF_DEBUG));
    fprintf(out, "  Compress        : %s\n", able(ff, ECI_LIBFF_COMPRESS));
    fprintf(out, "  N-gram index    : %s\n", able(ff, ECI_LIBFF_NGRAM));
    fprintf(out, "  K-tree index    : %s\n", able(ff, ECI_LIBFF_KTREE));
    fprintf(out, "  Z-tree index    : %s\n", able(ff, ECI_LIBFF_ZTREE));
    fprintf(out, "  Encrypt         : %s\n", able(ff, ECI_LIBFF_ENCRYPT));
    fprintf(out, "  Neon            : %s\n", able(ff, ECI_LIBFF_NEON));
    fprintf(out, "  Tran compress   : %s\n", able(ff, ECI_LIBFF_TRAN_COMPRESS));
    fprintf(out, "  CS Service      : %s\n", able(ff, ECI_LIBFF_CS_SERVICE));
    fprintf(out, "  RT Thread       : %s\n", able(ff, ECI_LIBFF_RT_THREAD));

    print_defs(out, "CS Service", eci_sv_get_svdefs);
}

/* The SDK edition ships the client side only: its own version sits in the
 * RDBMS minor, RDBMS revision and KVS minor fields. */
void print_sdk_head(FILE *out, const ecilibver_t *v, uint64_t ff)
{
    fprintf(out, " *** Corvanta%d Pelor Kit SDK library information ***\n", v->major);
    fprintf(out, "\n[Pelor Kit SDK Version]\n");
    fprintf(out, "  version         : %d.%d.%d\n", v->rdbms_minor, v->rdbms_rev, v->kvs_minor);
    fprintf(out, "\n[Client Version]\n");
    fprintf(out, "  version         : %d.%d.%d\n", v->major, v->client_minor, v->client_rev);
    print_defs(out, "Client", eci_cs_get_cldefs);
    fprintf(out, "\n[Support]\n");
    fprintf(out, "  Debug           : %s\n", able(ff, ECI_LIBFF_DEBUG));
    fprintf(out, "  Compress        : %s\n", able(ff, ECI_LIBFF_COMPRESS));
}

const char *lang_name(int lang)
{
    if (lang < 0 || lang >= ECILANG_COUNT)
        return "";
    return eci_g_lang_name[lang];
}

} // namespace

extern "C" {

void eci_get_libver(ecilibver_t *ver)
{
    if (ver != nullptr)
        *ver = g_libver;
}

uint64_t eci_get_libff(void) { return g_libff; }

void eci_libver_print_to(FILE *out, const ecilibver_t *v, uint64_t ff)
{
    if ((ff & ECI_LIBFF_SDK) != 0)
        print_sdk_head(out, v, ff);
    else
        print_head(out, v, ff);

    fprintf(out, "\n[Language]\n");
    fprintf(out, "  Default         : %s\n", lang_name(v->lang));
    fprintf(out, "\n[Compile]\n");
    fprintf(out, "  Config Platform : %s\n", text_or_empty(v->platform));
    fprintf(out, "  Complie Time    : %s %s\n", text_or_empty(v->cdate), text_or_empty(v->ctime));

    char bits[65];
    for (int i = 0; i < 64; i++)
        bits[i] = ((ff >> (63 - i)) & 1) != 0 ? '1' : '0';
    bits[64] = '\0';
    fprintf(out, "  Flags : %s\n", bits);
}

void eci_prt_libver(void) { eci_libver_print_to(stdout, &g_libver, g_libff); }

} // extern "C"

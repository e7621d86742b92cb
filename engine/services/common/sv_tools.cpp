/*
 * The password-file tool of the engine services: one user's line in a
 * service's password file, with the engine started around the write so
 * that its log lines reach the standard error stream.
 */
#include <stdio.h>

#include "eci_init.h"
#include "eci_svcfg.h"
#include "sdts_dbsv.h"

extern "C" int eci_sv_tools_mkpass(int svid, const char *user, const char *password, const char *path)
{
    /* A caller that already runs the engine keeps it running: only the
     * start made here is undone. */
    bool ours = eci_is_init() == 0;
    if (ours && eci_init("ECI_LOG_FILE=stderr;", 0) != 0) {
        printf("error no entry password file\n");
        return 1;
    }
    int rc = eci_sv_auth_create_pass(svid, user, password, path != nullptr && path[0] != '\0' ? path : nullptr);
    if (rc != 0) printf("error no entry password file\n");
    if (ours) eci_end();
    return rc == 0 ? 0 : 1;
}

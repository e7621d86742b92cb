/*
 * egi_dmp.cpp - dump export and import through the workspace interface.
 * The file format is the workspace layer's (eci_wks.h); these functions
 * own the workspace, the file and the whole-database lock for the length
 * of the call, and give each back on every way out.
 */
#include <string.h>

#include "eci_io.h"
#include "egi_int.h"

namespace {

/* 201 as the cause, above what the driver recorded. */
int file_err()
{
    eci_error_set(nullptr, 0, EGI_E_FILE, 1, "%s", nullptr, 0, "dump file not opened.");
    return -1;
}

/* The dump file, opened through the file driver like the block files. */
struct DumpFile {
    eciio_t io;
    bool open = false;

    /* mode "wb+": created when missing, emptied; "rb": read only. */
    int open_file(const char *path, bool write)
    {
        memset(&io, 0, sizeof io);
        io.io_drv = ECI_IODRV_FIO;
        io.io_lockfd = -1;
        io.io_fd = eci_io_open_d(ECI_IODRV_FIO, path, write ? ECI_IO_O_CREATE : ECI_IO_O_RDONLY);
        if (io.io_fd < 0) return file_err();
        open = true;
        if (write && eci_g_iodrv_tbl[ECI_IODRV_FIO]->truncate(io.io_fd, 0) != 0) return file_err();
        return 0;
    }
    ~DumpFile()
    {
        if (open) eci_io_close_d(ECI_IODRV_FIO, io.io_fd);
    }
};

/* The workspace of the call, closed when the call ends. */
struct OpenWks {
    eciwks_t *wks = nullptr;
    ~OpenWks()
    {
        if (wks != nullptr) eci_wks_close(wks);
    }
};

int export_indexes(eciwks_t *wks, const char *const *names, eciio_t *io)
{
    if (names != nullptr) {
        for (int i = 0; names[i] != nullptr; i++)
            if (eci_widx_export(wks, names[i], io) < 0) return -1;
        return 0;
    }
    int32_t count = 0;
    if (eci_wibt_search_list(wks, nullptr, &count) < 0) return -1;
    if (count == 0) return 0;
    char *buf = static_cast<char *>(eci_g_memdrv.mem_malloc((uint64_t)count * ECIIDX_NAME_SIZE));
    if (buf == nullptr) return egi_err(1, "no memory for the index names.");
    int32_t listed = count;
    int rc = eci_wibt_search_list(wks, buf, &listed);
    /* The names follow one another, each with its NUL. */
    const char *p = buf;
    for (int32_t i = 0; rc == 0 && i < listed; i++) {
        rc = eci_widx_export(wks, p, io) < 0 ? -1 : 0;
        p += strlen(p) + 1;
    }
    eci_g_memdrv.mem_free(buf);
    return rc;
}

}  // namespace

extern "C" int egi_exp_dmp(const char *pstr, const char *const *names, const char *path)
{
    egi_reset();
    if (pstr == nullptr || path == nullptr)
        return egi_err(EGI_E_ARG, "parameter string or file path missing.");
    OpenWks w;
    w.wks = eci_wks_open(pstr);
    if (w.wks == nullptr) return -1;
    DumpFile f;
    if (f.open_file(path, true) != 0) return -1;
    const int32_t me = eci_tm_thread_self();
    const int lk = eci_wks_lock(w.wks, me, ECI_WKS_LOCK_DATABASE, 0, nullptr);
    if (lk < 0) return -1;
    if (lk > 0) return egi_err(EGI_E_BUSY, "whole-database lock busy.");
    int rc = eci_wks_export(w.wks, &f.io) < 0 ? -1 : export_indexes(w.wks, names, &f.io);
    if (eci_wks_unlock(w.wks, me, ECI_WKS_LOCK_DATABASE) < 0) rc = -1;
    return rc;
}

extern "C" int egi_imp_dmp(const char *pstr, const char *path)
{
    egi_reset();
    if (pstr == nullptr || path == nullptr)
        return egi_err(EGI_E_ARG, "parameter string or file path missing.");
    DumpFile f;
    if (f.open_file(path, false) != 0) return -1;
    if (eci_wks_import(pstr, &f.io) < 0) return -1;
    OpenWks w;
    w.wks = eci_wks_open(pstr);
    if (w.wks == nullptr) return -1;
    eciwksdump_t hdr;
    if (eci_wks_load_dump_header(&f.io, &hdr) < 0) return -1;
    for (uint32_t i = 0; i < hdr.wd_count; i++)
        if (eci_widx_import(w.wks, &f.io, (int32_t)i) < 0) return -1;
    return 0;
}

/*
 * blk_bm_copy.cpp - whole data files: copying a database into a new block
 * file (how a memory database is loaded from a stored one) and telling
 * whether a parameter string names an openable data file.
 */
#include <string.h>

#include "blk_bm_int.h"
#include "eci_error.h"
#include "eci_wkspar.h"

namespace {

/* Removes the copy's data file when one is left from earlier, reporting
 * nothing: a missing file is the normal case. */
void remove_old_copy(eciwkspar_t *par)
{
    ecibm_t probe;
    memset(&probe, 0, sizeof probe);
    probe.bm_par = par;
    char path[BM_PATH_MAX];
    if (eci_bm_int_create_path(&probe, ECI_BM_AREA_DAT, path, sizeof path) != 0) return;
    eciiores_t *res = eci_io_alloc_res();
    if (res == nullptr) return;
    if (eci_io_exists(ECI_IODRV_MIO, path, res)) eci_io_remove_ext(ECI_IODRV_MIO, path, 0, res);
    eci_io_free_res(res);
}

}  // namespace

extern "C" int eci_bm_mmap(ecibm_t *bm, eciwkspar_t *par)
{
    if (!bm_check_area(bm, ECI_BM_AREA_DAT) || par == nullptr) {
        if (par == nullptr)
            eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "copy parameters missing", nullptr, 0);
        return -1;
    }
    if (bm->bm_io[ECI_BM_AREA_DAT] == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_NOTOPEN, 0, "block file not open.(area 0)", nullptr, 0);
        return -1;
    }
    par->io.ip_blksz = eci_bm_blksz(bm);
    if (par->io.ip_stype == ECI_PAR_STYPE_MEMORY) remove_old_copy(par);
    ecibm_t *dst = eci_bm_create(par, ECI_BM_DBTYPE_REGULAR);
    if (dst == nullptr) return -1;

    uint8_t *block = bm_alloc_block(par->io.ip_blksz);
    int rc = block != nullptr ? 0 : -1;
    uint32_t bcnt = bm->bm_cnt[ECI_BM_AREA_DAT].bcnt;
    for (uint32_t b = 1; rc == 0 && b <= bcnt; ++b) {
        if (eci_bm_read(bm, ECI_BM_AREA_DAT, b, block) != 0 || eci_bm_write(dst, ECI_BM_AREA_DAT, b, block) != 0)
            rc = -1;
    }
    bm_free_block(block);
    if (rc == 0) {
        memcpy(dst->bm_image, bm->bm_image, ECI_BM_IMAGE_SIZE);
        dst->bm_image[ECI_BMH_STYPE] = ECI_PAR_STYPE_MEMORY;
        dst->bm_pstat[ECI_BM_AREA_DAT] = bm->bm_pstat[ECI_BM_AREA_DAT];
        dst->bm_cnt[ECI_BM_AREA_DAT] = bm->bm_cnt[ECI_BM_AREA_DAT];
        dst->bm_ucnt[ECI_BM_AREA_DAT] = bm->bm_ucnt[ECI_BM_AREA_DAT];
        dst->bm_iid = bm->bm_iid;
        dst->bm_lct = bm->bm_lct;
        rc = eci_bm_int_write_header(dst, ECI_BM_AREA_DAT);
    }
    if (rc == 0) rc = eci_bm_sync(dst, ECI_BM_AREA_DAT);
    if (eci_bm_close(dst) != 0) rc = -1;
    return rc;
}

extern "C" int eci_bm_chk_file(const char *pstr)
{
    eciwkspar_t *par = eci_par_create(pstr, ECI_PAR_UTYPE_EGI);
    if (par == nullptr) return -1;
    par->wp_quiet_open = 1;
    ecibm_t *bm = eci_bm_open(par);
    int rc = bm != nullptr ? 1 : 0;
    eci_bm_close(bm);
    eci_par_destroy(par);
    return rc;
}

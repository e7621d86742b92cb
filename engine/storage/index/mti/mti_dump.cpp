/*
 * mti_dump.cpp - export and import of a multi-value index (format in
 * eci_mt.h).
 *
 * Import reads outside input. Keys are checked as the B-tree import checks
 * them; a value's length is checked against the mode's limit (145105) and
 * against what the file still holds (203) before the value buffer grows to
 * it, so that neither a damaged length nor a long value overruns it.
 */
#include "eci_mem.h"
#include "idx_stream.h"
#include "mti_int.h"

namespace {

/* The longest value a file may give for the index's mode. */
int64_t value_limit(const ecimt_t *mt)
{
    switch (mt->mt_mode) {
    case ECI_MT_MODE_ROW2: return 65535;
    case ECI_MT_MODE_FIXED: return mt->mt_btdesc.id_ridsize;
    case ECI_MT_MODE_SHORT: return ECI_MT_SHORT_MAX;
    case ECI_MT_MODE_MIXED: return ECI_MT_MIXED_MAX;
    default: return INT32_MAX;
    }
}

int export_entries(ecimt_t *mt, idxstream_t *s, uint8_t *key)
{
    void *c = mt_idx_cur_prepare(mt, 0);
    if (c == nullptr) return -1;
    ecimtcur_t *mc = static_cast<ecimtcur_t *>(c);
    int rc = eci_bt_cur_open(mc->mc_bt, ECI_BT_S_ALL, nullptr, nullptr);
    eci_bt_cur_setdir(mc->mc_bt, ECI_BT_FORWARD);
    while (rc == 0) {
        const int f = eci_bt_cur_fetch(mc->mc_bt);
        if (f <= 0) {
            rc = f;
            break;
        }
        /* One record per value: a key with a record-id group repeats. */
        for (;;) {
            void *v;
            int32_t n;
            const int g = mt_idx_cur_getdid(c, &v, &n);
            if (g <= 0) {
                rc = g;
                break;
            }
            if (bti_put_key(mc->mc_bt, s, key) < 0 || idx_stream_put(s, &n, 4) != 0 ||
                idx_stream_put(s, v, n) != 0) {
                rc = -1;
                break;
            }
        }
    }
    mt_idx_cur_close(c);
    if (rc != 0) return -1;
    const uint8_t end = 0;
    return idx_stream_put(s, &end, 1) != 0 ? -1 : idx_stream_flush(s);
}

int import_entries(ecimt_t *mt, idxstream_t *s, uint8_t *key)
{
    const int64_t limit = value_limit(mt);
    int32_t cap = ECI_MT_SHORT_MAX;
    uint8_t *val = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc((uint64_t)cap));
    if (val == nullptr) return mti_err(ECI_MT_E_NOMEM, "no memory for an import value.");
    int rc;
    while ((rc = bti_get_key(mt->mt_bt, s, key)) == 1) {
        int32_t n;
        if (idx_stream_get(s, &n, 4) != 0) {
            rc = -1;
            break;
        }
        if (n < 0 || n > limit) {
            rc = mti_err(ECI_MT_E_LEN, "import value longer than the index's mode allows.");
            break;
        }
        if (n > idx_stream_left(s)) {
            rc = mti_err(IDX_STREAM_E_READ, "import value runs past the end of the file.");
            break;
        }
        if (n > cap) {
            uint8_t *b = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc((uint64_t)n));
            if (b == nullptr) {
                rc = mti_err(ECI_MT_E_NOMEM, "no memory for an import value.");
                break;
            }
            eci_g_memdrv.mem_free(val);
            val = b;
            cap = n;
        }
        /* The file's keys are kept, automatic ones included: a restored
         * dictionary must answer to the numbers that were handed out. */
        if (idx_stream_get(s, val, n) != 0 || mti_insert(mt, key, val, n, 0) != 0) {
            rc = -1;
            break;
        }
    }
    eci_g_memdrv.mem_free(val);
    return rc;
}

/* Runs body over a stream on file from start (the end when negative) with
 * a key buffer. */
int with_stream(ecimt_t *mt, eciio_t *file, int64_t start,
                int (*body)(ecimt_t *, idxstream_t *, uint8_t *))
{
    if (mt == nullptr) return mti_err(ECI_BT_E_MISSING, "export or import without an index.");
    idxstream_t *s = idx_stream_open(file, start);
    if (s == nullptr) return -1;
    uint8_t *key = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc(ECI_BT_KEY_SIZE));
    int rc = key == nullptr ? mti_err(ECI_MT_E_NOMEM, "no memory for a key.") : body(mt, s, key);
    eci_g_memdrv.mem_free(key);
    idx_stream_close(s);
    return rc < 0 ? -1 : 0;
}

}  // namespace

int mt_idx_export(void *state, eciio_t *file)
{
    return with_stream(mti_of(state), file, -1, export_entries);
}

int mt_idx_import(void *state, eciio_t *file, int64_t offset, int32_t *)
{
    ecimt_t *mt = mti_of(state);
    if (offset < 0) return mti_err(IDX_STREAM_E_SEEK, "file offset outside the file.");
    if (mt == nullptr) return mti_err(ECI_BT_E_MISSING, "import without an index.");
    bti_sfn_save_t save;
    bti_imp_cmp_begin(mt->mt_bt, &save);
    const int rc = with_stream(mt, file, offset, import_entries);
    bti_imp_cmp_end(mt->mt_bt, &save);
    return rc;
}

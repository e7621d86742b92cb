/*
 * bti_dump.cpp - export and import of a B-tree index (format in eci_bt.h).
 *
 * The file is outside input on the way in: every length read from it is
 * checked against the buffer it fills and against the index before a byte
 * of what follows is used, and a file that ends early is refused. Both
 * directions go through the buffered stream of idx_stream.h.
 */
#include "bti_int.h"
#include "eci_mem.h"
#include "idx_stream.h"

namespace {

int export_keys(ecibt_t *bt, idxstream_t *s, ecibtcur_t *cur)
{
    const uint16_t r = (uint16_t)bt->bt_ridsize;
    if (idx_stream_put(s, &r, 2) != 0) return -1;
    if (eci_bt_cur_open(cur, ECI_BT_S_ALL, nullptr, nullptr) != 0) return -1;
    eci_bt_cur_setdir(cur, ECI_BT_FORWARD);
    uint8_t *key = cur->bc_per->pe_build + ECI_BT_BUILD_SIZE - ECI_BT_KEY_SIZE;
    for (;;) {
        const int f = eci_bt_cur_fetch(cur);
        if (f < 0) return -1;
        if (f == 0) break;
        int64_t cnt;
        const int32_t klen = bti_put_key(cur, s, key);
        if (klen < 0 || eci_bt_cur_getcnt(cur, &cnt) != 0) return -1;
        const uint32_t n = (uint32_t)cnt;
        if (idx_stream_put(s, &n, 4) != 0) return -1;
        uint32_t got = 0;
        for (;;) {
            void *rid;
            int32_t len;
            const int g = eci_bt_cur_getdid(cur, &rid, &len);
            if (g < 0) return -1;
            if (g == 0) break;
            if (len != bt->bt_ridsize || ++got > n || idx_stream_put(s, rid, len) != 0)
                return bti_err(ECI_BT_E_DAMAGED, "a key's record ids disagree with its count.");
        }
        if (got != n) return bti_err(ECI_BT_E_DAMAGED, "a key's record ids disagree with its count.");
    }
    const uint8_t end = 0;
    return idx_stream_put(s, &end, 1) != 0 ? -1 : idx_stream_flush(s);
}

int import_keys(ecibt_t *bt, idxstream_t *s, ecibtcur_t *cur)
{
    uint16_t r;
    if (idx_stream_get(s, &r, 2) != 0) return -1;
    if (r > ECI_BT_SLOT_SIZE || r != bt->bt_ridsize)
        return bti_err(ECI_BT_E_KEYLEN, "import record-id size is not the index's.");
    /* Key and record id live apart from the cursor's buffers, which the
     * insertions use. */
    uint8_t *key = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc(ECI_BT_KEY_SIZE + ECI_BT_SLOT_SIZE));
    if (key == nullptr) return bti_err(ECI_BT_E_NOMEM, "no memory for an import key.");
    uint8_t *rid = key + ECI_BT_KEY_SIZE;
    int rc;
    uint32_t n;
    while ((rc = bti_get_key(bt, s, key)) == 1) {
        if (idx_stream_get(s, &n, 4) != 0) {
            rc = -1;
            break;
        }
        for (uint32_t i = 0; i < n && rc == 1; i++)
            if (idx_stream_get(s, rid, r) != 0 || eci_bt_insert_int(bt, key, rid, r, cur, 0) != 0) rc = -1;
        if (rc != 1) break;
    }
    eci_g_memdrv.mem_free(key);
    return rc;
}

}  // namespace

int32_t bti_put_key(ecibtcur_t *cur, idxstream_t *s, uint8_t *key)
{
    const ecibt_t *bt = cur->bc_bt;
    if (eci_bt_cur_getkey(cur, key, ECI_BT_KEY_SIZE, 1) != 0) return -1;
    const int32_t klen = bti_is_varchar(bt) ? bti_code(bt)->strblen(reinterpret_cast<char *>(key), 1)
                                            : bt->bt_ksize;
    if (klen > ECI_BT_KEY_SIZE) return bti_err(ECI_BT_E_KEYLEN, "key longer than a key buffer.");
    const uint8_t mark = 1;
    const uint16_t kl = (uint16_t)klen;
    if (idx_stream_put(s, &mark, 1) != 0 || idx_stream_put(s, &kl, 2) != 0 ||
        idx_stream_put(s, key, klen) != 0)
        return -1;
    return klen;
}

int bti_get_key(const ecibt_t *bt, idxstream_t *s, uint8_t *key)
{
    uint8_t mark;
    if (idx_stream_get(s, &mark, 1) != 0) return -1;
    if (mark == 0) return 0;
    if (mark != 1) return bti_err(ECI_BT_E_READ, "import file holds an unknown marker.");
    uint16_t klen;
    if (idx_stream_get(s, &klen, 2) != 0) return -1;
    if (klen == 0 || klen > ECI_BT_KEY_SIZE)
        return bti_err(ECI_BT_E_KEYLEN, "import key longer than a key buffer.");
    if (!bti_is_varchar(bt) && klen != bt->bt_ksize)
        return bti_err(ECI_BT_E_KEYLEN, "import key length is not the index's.");
    if (idx_stream_get(s, key, klen) != 0) return -1;
    if (bti_is_varchar(bt)) {
        /* The key is read as a terminated text: it must end inside what
         * was read, a two-byte text in a whole two-byte unit (two zero
         * bytes straddling units end nothing). */
        const int wide = bt->bt_lang == ECILANG_UTF16LE || bt->bt_lang == ECILANG_UTF16BE;
        if (key[klen - 1] != 0 || (wide && (klen % 2 != 0 || key[klen - 2] != 0)))
            return bti_err(ECI_BT_E_READ, "import key without its terminator.");
    }
    return 1;
}

/* Runs body over a stream on file from the offset that start gives (the
 * file size when it is negative) with a fresh cursor. */
static int with_stream(ecibt_t *bt, eciio_t *file, int64_t start,
                       int (*body)(ecibt_t *, idxstream_t *, ecibtcur_t *))
{
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "export or import without a handle.");
    idxstream_t *s = idx_stream_open(file, start);
    if (s == nullptr) return -1;
    ecibtcur_t *cur = eci_bt_cur_prepare(bt);
    const int rc = cur != nullptr && body(bt, s, cur) == 0 ? 0 : -1;
    eci_bt_cur_close(cur);
    idx_stream_close(s);
    return rc;
}

extern "C" int eci_bt_export(ecibt_t *bt, eciio_t *file)
{
    /* Appended after whatever the file holds. */
    return with_stream(bt, file, -1, export_keys);
}

extern "C" int eci_bt_import(ecibt_t *bt, eciio_t *file, int64_t offset)
{
    if (offset < 0) return bti_err(ECI_BT_E_SEEK, "file offset outside the file.");
    return with_stream(bt, file, offset, import_keys);
}

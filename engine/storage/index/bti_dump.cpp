/*
 * bti_dump.cpp - export and import of a B-tree index (format in eci_bt.h).
 *
 * The file is outside input on the way in: every length read from it is
 * checked against the buffer it fills and against the index before a byte
 * of what follows is used, and a file that ends early is refused. Both
 * directions go through a buffer of BTI_IOBUF bytes on the file's driver.
 */
#include "bti_int.h"
#include "eci_mem.h"

namespace {

const int32_t BTI_IOBUF = 16384;

/* Sequential access to an open file from a byte offset. */
struct stream {
    const eciiodrv_t *drv;
    int64_t fd;
    int64_t off;  /* file offset of buf[0] when writing, of the next fill when reading */
    int32_t pos;  /* bytes used in buf */
    int32_t len;  /* bytes held in buf (reading) */
    uint8_t buf[BTI_IOBUF];
};

stream *stream_open(eciio_t *file)
{
    if (file == nullptr || file->io_drv < 0 || file->io_drv >= ECI_IODRV_MAX) {
        bti_err(ECI_BT_E_MISSING, "no open file.");
        return nullptr;
    }
    stream *s = static_cast<stream *>(eci_g_memdrv.mem_malloc(sizeof(stream)));
    if (s == nullptr) {
        bti_err(ECI_BT_E_NOMEM, "no memory for a file buffer.");
        return nullptr;
    }
    s->drv = eci_g_iodrv_tbl[file->io_drv];
    s->fd = file->io_fd;
    s->off = 0;
    s->pos = s->len = 0;
    return s;
}

int flush(stream *s)
{
    if (s->pos == 0) return 0;
    if (s->drv->write(s->fd, s->buf, s->pos, s->off) != s->pos)
        return bti_err(ECI_BT_E_WRITE, "export write failed.");
    s->off += s->pos;
    s->pos = 0;
    return 0;
}

int put(stream *s, const void *p, int32_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        if (s->pos == BTI_IOBUF && flush(s) != 0) return -1;
        const int32_t k = n < BTI_IOBUF - s->pos ? n : BTI_IOBUF - s->pos;
        memcpy(s->buf + s->pos, b, (size_t)k);
        s->pos += k;
        b += k;
        n -= k;
    }
    return 0;
}

int get(stream *s, void *p, int32_t n)
{
    uint8_t *b = static_cast<uint8_t *>(p);
    while (n > 0) {
        if (s->pos == s->len) {
            const int64_t r = s->drv->read(s->fd, s->buf, BTI_IOBUF, s->off);
            if (r <= 0) return bti_err(ECI_BT_E_READ, "import file ends early.");
            s->off += r;
            s->pos = 0;
            s->len = (int32_t)r;
        }
        const int32_t k = n < s->len - s->pos ? n : s->len - s->pos;
        memcpy(b, s->buf + s->pos, (size_t)k);
        s->pos += k;
        b += k;
        n -= k;
    }
    return 0;
}

int export_keys(ecibt_t *bt, stream *s, ecibtcur_t *cur)
{
    const uint16_t r = (uint16_t)bt->bt_ridsize;
    if (put(s, &r, 2) != 0) return -1;
    if (eci_bt_cur_open(cur, ECI_BT_S_ALL, nullptr, nullptr) != 0) return -1;
    eci_bt_cur_setdir(cur, ECI_BT_FORWARD);
    uint8_t *key = cur->bc_per->pe_build + ECI_BT_BUILD_SIZE - ECI_BT_KEY_SIZE;
    for (;;) {
        const int f = eci_bt_cur_fetch(cur);
        if (f < 0) return -1;
        if (f == 0) break;
        if (eci_bt_cur_getkey(cur, key, ECI_BT_KEY_SIZE, 1) != 0) return -1;
        const int32_t klen = bti_is_varchar(bt)
                                 ? bti_code(bt)->strblen(reinterpret_cast<char *>(key), 1)
                                 : bt->bt_ksize;
        int64_t cnt;
        if (klen > ECI_BT_KEY_SIZE || eci_bt_cur_getcnt(cur, &cnt) != 0)
            return klen > ECI_BT_KEY_SIZE ? bti_err(ECI_BT_E_KEYLEN, "key longer than a key buffer.")
                                          : -1;
        const uint8_t mark = 1;
        const uint16_t kl = (uint16_t)klen;
        const uint32_t n = (uint32_t)cnt;
        if (put(s, &mark, 1) != 0 || put(s, &kl, 2) != 0 || put(s, key, klen) != 0 ||
            put(s, &n, 4) != 0)
            return -1;
        uint32_t got = 0;
        for (;;) {
            void *rid;
            int32_t len;
            const int g = eci_bt_cur_getdid(cur, &rid, &len);
            if (g < 0) return -1;
            if (g == 0) break;
            if (len != bt->bt_ridsize || ++got > n || put(s, rid, len) != 0)
                return bti_err(ECI_BT_E_DAMAGED, "a key's record ids disagree with its count.");
        }
        if (got != n) return bti_err(ECI_BT_E_DAMAGED, "a key's record ids disagree with its count.");
    }
    const uint8_t end = 0;
    return put(s, &end, 1) != 0 ? -1 : flush(s);
}

/* Reads one key of the format into key; 1 read, 0 at the end marker. */
int import_key(ecibt_t *bt, stream *s, uint8_t *key, uint32_t *count)
{
    uint8_t mark;
    if (get(s, &mark, 1) != 0) return -1;
    if (mark == 0) return 0;
    if (mark != 1) return bti_err(ECI_BT_E_READ, "import file holds an unknown marker.");
    uint16_t klen;
    if (get(s, &klen, 2) != 0) return -1;
    if (klen == 0 || klen > ECI_BT_KEY_SIZE)
        return bti_err(ECI_BT_E_KEYLEN, "import key longer than a key buffer.");
    if (!bti_is_varchar(bt) && klen != bt->bt_ksize)
        return bti_err(ECI_BT_E_KEYLEN, "import key length is not the index's.");
    if (get(s, key, klen) != 0) return -1;
    if (bti_is_varchar(bt)) {
        /* The key is read as a terminated text: it must end inside what
         * was read. */
        const int wide = bt->bt_lang == ECILANG_UTF16LE || bt->bt_lang == ECILANG_UTF16BE;
        if (key[klen - 1] != 0 || (wide && (klen < 2 || key[klen - 2] != 0)))
            return bti_err(ECI_BT_E_READ, "import key without its terminator.");
    }
    return get(s, count, 4) != 0 ? -1 : 1;
}

int import_keys(ecibt_t *bt, stream *s, ecibtcur_t *cur)
{
    uint16_t r;
    if (get(s, &r, 2) != 0) return -1;
    if (r > ECI_BT_SLOT_SIZE || r != bt->bt_ridsize)
        return bti_err(ECI_BT_E_KEYLEN, "import record-id size is not the index's.");
    /* Key and record id live apart from the cursor's buffers, which the
     * insertions use. */
    uint8_t *key = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc(ECI_BT_KEY_SIZE + ECI_BT_SLOT_SIZE));
    if (key == nullptr) return bti_err(ECI_BT_E_NOMEM, "no memory for an import key.");
    uint8_t *rid = key + ECI_BT_KEY_SIZE;
    int rc;
    uint32_t n;
    while ((rc = import_key(bt, s, key, &n)) == 1) {
        for (uint32_t i = 0; i < n && rc == 1; i++)
            if (get(s, rid, r) != 0 || eci_bt_insert_int(bt, key, rid, r, cur, 0) != 0) rc = -1;
        if (rc != 1) break;
    }
    eci_g_memdrv.mem_free(key);
    return rc;
}

}  // namespace

/* Runs body over a stream on file from the offset that start gives (the
 * file size when it is negative) with a fresh cursor. */
static int with_stream(ecibt_t *bt, eciio_t *file, int64_t start,
                       int (*body)(ecibt_t *, stream *, ecibtcur_t *))
{
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "export or import without a handle.");
    stream *s = stream_open(file);
    if (s == nullptr) return -1;
    int rc = -1;
    ecibtcur_t *cur = nullptr;
    const int64_t size = s->drv->size(s->fd);
    if (size < 0 || start > size) {
        bti_err(ECI_BT_E_SEEK, "file offset outside the file.");
    } else {
        s->off = start < 0 ? size : start;
        cur = eci_bt_cur_prepare(bt);
        if (cur != nullptr && body(bt, s, cur) == 0) rc = 0;
    }
    eci_bt_cur_close(cur);
    eci_g_memdrv.mem_free(s);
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

/*
 * kti.cpp - the key tree index (kind 2): its header page (eci_kt.h), the
 * rotations every insert and delete writes into the B-tree and the trie,
 * import of a B-tree export, and the driver slots, whose cursors walk the
 * B-tree's prefix searches and hand out each record once.
 */
#include <stdio.h>
#include <string.h>

#include "bti_int.h"
#include "eci_code.h"
#include "eci_mem.h"
#include "eci_stm.h"
#include "idx_stream.h"
#include "kti_int.h"

namespace {

ecikt_t *kt_of(void *state) { return static_cast<ecikt_t *>(state); }

/* A cursor: the B-tree cursor, the search prefix and the did it hands out. */
struct KtCur {
    ecikt_t *kt;
    ecibtcur_t *bt;
    // 1 only after a successful search. While it is 0, fetch and getdid answer that there is
    // nothing instead of touching the B-tree cursor.
    int32_t opened;
    int32_t plen;  /* bytes of the search prefix; 0 every record */
    // Holds the did without its marker byte. getdid returns a pointer to this buffer, so the next
    // call overwrites it; open admits no did longer than these 8 bytes.
    uint8_t did[8];
};

KtCur *kc_of(void *cstate) { return static_cast<KtCur *>(cstate); }

/* The top node: a separate node of one free entry. */
uint32_t new_top(ecistm_t *stm, int32_t group, ecivrow_t *vr)
{
    // 11 bytes are 2 of node head and one entry of 9, the sizes walk reckons with. The result is
    // the new row's number, or 0 on failure.
    uint8_t b[11] = {2, 0};
    return eci_vrow_insert(stm, group, vr, b, sizeof b);
}

int kt_idx_create(ecistm_t *stm, eciidxdesc_t *desc)
{
    if (stm == nullptr || desc == nullptr || stm->stm_bm == nullptr)
        return kti_err(ECI_KT_E_OPEN, "create without storage or descriptor.");
    // These checks come before anything is allocated, so a refused descriptor leaves no pages
    // behind.
    if (desc->id_keytype != ECIDT_VARCHAR) return kti_err(ECI_KT_E_KEYTYPE, "a key tree needs key type 9.");
    if (desc->id_keysize >= ECI_KT_MAX_KEY) return kti_err(ECI_KT_E_KEYLEN, "key size of 128 or more.");
    if (stm->stm_bm->bm_image[ECI_BMH_LANG] != ECILANG_SJIS)
        return kti_err(ECI_KT_E_LANG, "a key tree needs a Shift_JIS workspace.");
    // The defaults apply only when both words are zero, and they are written into the caller's
    // descriptor before it is copied for the B-tree below.
    if (desc->id_worda == 0 && desc->id_wordb == 0) {
        desc->id_worda = 2;
        desc->id_wordb = 32;
    }
    const int32_t group = (int32_t)desc->id_idxno;
    ecikthdr_t h;
    memset(&h, 0, sizeof h);
    if (eci_vrow_create(stm, 2, &h.kh_vrow) != 0) return -1;
    void *p = nullptr;
    uint32_t hp = 0;
    eciidxdesc_t *b = &h.kh_btdesc;
    // The B-tree starts from the index's own descriptor. Its root and block numbers are zeroed
    // because they are the B-tree's to assign, and the result is kept in this header, not in desc.
    memcpy(b, desc, sizeof *b);
    b->id_kind = ECIIDX_KIND_BT;
    // The additional byte is a marker behind the did: a 4-byte did gives 5-byte record ids. Its
    // low seven bits hold the length of the rotation's shared part, and 0x80 marks the one entry
    // by which a record is counted.
    b->id_ridsize = (uint16_t)(desc->id_ridsize + 1);
    b->id_ridtype = 1;
    b->id_root = b->id_rlblock = b->id_cntblock = 0;
    // A long name is cut so that the suffix still fits; sizeof includes the suffix's terminating
    // zero, so the copy below also ends the string.
    const size_t nl = strnlen(b->id_name, ECIIDX_NAME_SIZE - sizeof ECI_KT_NAME_SUFFIX);
    memcpy(b->id_name + nl, ECI_KT_NAME_SUFFIX, sizeof ECI_KT_NAME_SUFFIX);
    if ((h.kh_root = new_top(stm, group, &h.kh_vrow)) == 0 || eci_bt_create(stm, b) != 0 ||
        (hp = eci_page_new(stm, group, &p)) == 0) {
        /* The row store's pages go back; the caller's transaction takes
         * the rest. */
        eci_vrow_drop(stm, group, &h.kh_vrow);
        return -1;
    }
    // The header is written last, when the trie's root, the row store and the B-tree descriptor
    // have their final values. desc learns the page number only after that write has succeeded.
    memcpy(p, &h, sizeof h);
    if (eci_page_write_release(stm, p) != 0) return -1;
    desc->id_root = hp;
    return 0;
}

// Reads the header page into memory, checks it and opens the B-tree it describes. Each failing
// path frees what was allocated so far, so null means that nothing is held.
void *kt_idx_open(ecistm_t *stm, eciidx_t *idx)
{
    if (stm == nullptr || idx == nullptr) {
        kti_err(ECI_KT_E_OPEN, "open without storage or index descriptor.");
        return nullptr;
    }
    ecikt_t *kt = static_cast<ecikt_t *>(eci_g_memdrv.mem_malloc(sizeof(ecikt_t)));
    if (kt == nullptr) {
        kti_err(ECI_KT_E_NOMEM, "no memory for a key tree.");
        return nullptr;
    }
    memset(kt, 0, sizeof *kt);
    kt->kt_stm = stm;
    kt->kt_desc = idx->ix_desc;
    kt->kt_group = (int32_t)idx->ix_desc.id_idxno;
    kt->kt_didlen = idx->ix_desc.id_ridsize;
    void *p;
    const uint32_t hp = idx->ix_desc.id_root;
    if (eci_page_get(stm, hp, kt->kt_group, &p) != hp) {
        eci_g_memdrv.mem_free(kt);
        return nullptr;
    }
    memcpy(&kt->kt_hdr, p, sizeof kt->kt_hdr);
    eci_page_release(stm, p);
    const eciidxdesc_t &b = kt->kt_hdr.kh_btdesc;
    // Other code relies on these limits without testing again: insert and delete build record ids
    // in 9 bytes, and a cursor's did buffer has 8. A did size of 9 would overrun both.
    if (b.id_kind != ECIIDX_KIND_BT || b.id_ridsize != kt->kt_didlen + 1 || kt->kt_didlen < 1 ||
        kt->kt_didlen > 8 || kt->kt_hdr.kh_root == 0 || kt->kt_hdr.kh_vrow.vr_lsize != 2) {
        kti_err(ECI_BT_E_DAMAGED, "header page does not describe a key tree.");
        eci_g_memdrv.mem_free(kt);
        return nullptr;
    }
    kt->kt_bt = eci_bt_open(stm, &kt->kt_hdr.kh_btdesc);
    if (kt->kt_bt == nullptr) {
        eci_g_memdrv.mem_free(kt);
        return nullptr;
    }
    bti_own_deletions(kt->kt_bt);
    return kt;
}

// Level 0 owns an opened B-tree, a level copy only a duplicate handle, and each must be given back
// by its own call. The step list belongs to the state in both cases.
void free_state(ecikt_t *kt, int level0)
{
    if (kt == nullptr) return;
    if (level0)
        eci_bt_close(kt->kt_bt);
    else
        eci_bt_dup_free(kt->kt_bt);
    eci_g_memdrv.mem_free(kt->kt_steps);
    eci_g_memdrv.mem_free(kt);
}

void kt_idx_close(void *state) { free_state(kt_of(state), 1); }

int kt_idx_export(void *state, eciio_t *file)
{
    ecikt_t *kt = kt_of(state);
    if (kt == nullptr) return kti_err(ECI_BT_E_MISSING, "export without an index.");
    // Only the B-tree is written. The trie holds nothing that import could not rebuild from its
    // keys and markers.
    return eci_bt_export(kt->kt_bt, file);
}

int kt_idx_drop(void *state, int)
{
    ecikt_t *kt = kt_of(state);
    if (kt == nullptr) return kti_err(ECI_BT_E_MISSING, "drop without an index.");
    // The header page goes last, since it is what describes the other two.
    if (eci_vrow_drop(kt->kt_stm, kt->kt_group, &kt->kt_hdr.kh_vrow) != 0) return -1;
    if (eci_bt_drop(kt->kt_bt) != 0) return -1;
    return eci_page_drop(kt->kt_stm, kt->kt_desc.id_root);
}

int kt_idx_empty(void *state, int)
{
    ecikt_t *kt = kt_of(state);
    if (kt == nullptr) return kti_err(ECI_BT_E_MISSING, "empty without an index.");
    if (eci_vrow_empty(kt->kt_stm, kt->kt_group, &kt->kt_hdr.kh_vrow) != 0) return -1;
    // The emptied row store needs a new top node, and its row number may differ from the old one.
    // The header written at the end records it; without that the next open would start from a row
    // that is gone.
    if ((kt->kt_hdr.kh_root = new_top(kt->kt_stm, kt->kt_group, &kt->kt_hdr.kh_vrow)) == 0) return -1;
    if (eci_bt_empty(kt->kt_bt) != 0) return -1;
    return kti_write_hdr(kt);
}

int kt_idx_set_sfn(void *, eciidx_sfn_t, eciidx_cfn_t)
{
    return kti_err(ECI_KT_E_UNSUPPORTED, "a key tree has no sort function.");
}

int kt_idx_update(void *, const void *const *, const void *, int32_t)
{
    return kti_err(ECI_KT_E_UNSUPPORTED, "a key tree has no update.");
}

/* The rotations of a key text after the checks of insert and delete; -1
 * with the error recorded. */
int rotations_of(ecikt_t *kt, const char *text, uint8_t (*rot)[ECI_KT_MAX_KEY + 1])
{
    // The order matters: the length test reads at most 128 bytes and proves that the text is
    // terminated before strchk walks over it. A text of 127 bytes passes, one of 128 does not.
    if (kt->kt_bt->bt_lang != ECILANG_SJIS) return kti_err(ECI_KT_E_LANG, "a key tree needs a Shift_JIS workspace.");
    if (strnlen(text, ECI_KT_MAX_KEY) >= ECI_KT_MAX_KEY) return kti_err(ECI_KT_E_KEYLEN, "key text of 128 bytes or more.");
    if (!eci_g_code_fn[ECILANG_SJIS]->strchk(text)) return kti_err(ECI_KT_E_KEYLEN, "key text not valid Shift_JIS.");
    return kti_rotations(text, rot);
}

int kt_idx_insert(void *state, const void *const *keys, const void *did, int32_t)
{
    ecikt_t *kt = kt_of(state);
    if (kt == nullptr || did == nullptr) return kti_err(ECI_BT_E_MISSING, "insert without an index or did.");
    const char *text = keys != nullptr ? static_cast<const char *>(keys[0]) : nullptr;
    // A null key is no error: nothing is written, and the record does not enter the record count.
    if (text == nullptr) return 0;
    uint8_t rot[ECI_KT_MAX_KEY / 2 + 1][ECI_KT_MAX_KEY + 1];
    const int n = rotations_of(kt, text, rot);
    if (n < 0) return -1;
    /* The first failure ends the call: what was written before it is
     * undone by the transaction around the call. */
    if (kti_top_add(kt, 1) != 0) return -1;
    // Room for the longest did, 8 bytes, and the marker byte behind it. The did part is the same
    // for all rotations, so it is copied once.
    uint8_t rid[9];
    memcpy(rid, did, (size_t)kt->kt_didlen);
    for (int i = 0; i < n; i++) {
        // A rotation is one leading marker byte followed by the zero-terminated key, so the key
        // starts at rot[i] + 1.
        const int len = (int)strlen(reinterpret_cast<char *>(rot[i] + 1));
        // The trie is given the shared length alone, so the marker's top bit is masked off.
        if (kti_ins_rotation(kt, rot[i] + 1, len, rot[i][0] & 0x7f) != 0) return -1;
        rid[kt->kt_didlen] = rot[i][0];
        if (eci_bt_insert(kt->kt_bt, rot[i] + 1, rid, 0) != 0) return -1;
    }
    // Adding rows can change the trie's root and the row store's description, both held in kt_hdr.
    // Written once here, they cover all rotations of the text.
    return kti_write_hdr(kt);
}

int kt_idx_delete(void *state, const void *const *keys, const void *did)
{
    ecikt_t *kt = kt_of(state);
    if (kt == nullptr) return kti_err(ECI_BT_E_MISSING, "delete without an index.");
    // The B-tree entries of a rotation are told apart by their record ids, so without a did there
    // is no saying which to remove.
    if (did == nullptr) return kti_err(ECI_KT_E_UNSUPPORTED, "a key tree deletes by did only.");
    const char *text = keys != nullptr ? static_cast<const char *>(keys[0]) : nullptr;
    // Mirrors insert, where a null key stores nothing.
    if (text == nullptr) return 0;
    uint8_t rot[ECI_KT_MAX_KEY / 2 + 1][ECI_KT_MAX_KEY + 1];
    const int n = rotations_of(kt, text, rot);
    if (n < 0) return -1;
    if (kti_top_add(kt, -1) != 0) return -1;
    uint8_t rid[9];
    memcpy(rid, did, (size_t)kt->kt_didlen);
    // The step list is shared by all calls on this state. It starts empty so that the sweep below
    // works only on what this delete has gathered.
    kt->kt_nsteps = 0;
    for (int i = 0; i < n; i++) {
        rid[kt->kt_didlen] = (uint8_t)(rot[i][0] | (i == 0 ? 0x80 : 0));
        const int len = (int)strlen(reinterpret_cast<char *>(rot[i] + 1));
        if (eci_bt_delete(kt->kt_bt, rot[i] + 1, rid) != 0 ||
            kti_del_rotation(kt, rot[i] + 1, len, rot[i][0] & 0x7f) != 0) {
            // Drops the steps gathered so far; the delete did not complete, and a later sweep must
            // not act on them.
            kt->kt_nsteps = 0;
            return -1;
        }
    }
    // One sweep after all rotations are out, not one for each, since the rotations of a text can
    // pass through the same nodes.
    if (kti_sweep(kt) != 0) return -1;
    return kti_write_hdr(kt);
}

/* Called for every B-tree entry delete_ids removes: its rotation leaves
 * the trie, and a record's counting entry the record count. */
int delete_ids_cb(const void *key, const void *rid, void *data)
{
    ecikt_t *kt = static_cast<ecikt_t *>(data);
    // The marker lies right behind the did, so with a did of 4 bytes it is rid[4].
    const uint8_t marker = static_cast<const uint8_t *>(rid)[kt->kt_didlen];
    const uint8_t *s = static_cast<const uint8_t *>(key);
    // A record has one entry for each rotation but only one with 0x80, so a record of five
    // rotations lowers the count by one, not by five.
    if ((marker & 0x80) && kti_top_add(kt, -1) != 0) return -1;
    return kti_del_rotation(kt, s, (int)strlen(reinterpret_cast<const char *>(s)), marker & 0x7f);
}

int kt_idx_delete_ids(void *state, const void *ids, int32_t count)
{
    ecikt_t *kt = kt_of(state);
    if (kt == nullptr) return kti_err(ECI_BT_E_MISSING, "delete without an index.");
    kt->kt_nsteps = 0;
    // The caller's ids are plain dids of kt_didlen bytes, without the marker that ends the
    // B-tree's own record ids. Key texts are not needed, because the callback receives each
    // removed key.
    if (eci_bt_delete_ids(kt->kt_bt, ids, count, kt->kt_didlen, delete_ids_cb, kt) != 0) {
        kt->kt_nsteps = 0;
        return -1;
    }
    if (kti_sweep(kt) != 0) return -1;
    return kti_write_hdr(kt);
}

/* Import of a B-tree export (format in eci_bt.h), every entry going into
 * the trie as well: the file is outside input, so the record-id size must
 * be the tree's and every key shorter than 128 bytes before it is used. */
int kt_idx_import(void *state, eciio_t *file, int64_t offset, int32_t *)
{
    ecikt_t *kt = kt_of(state);
    if (kt == nullptr) return kti_err(ECI_BT_E_MISSING, "import without an index.");
    if (offset < 0) return kti_err(ECI_BT_E_SEEK, "file offset outside the file.");
    idxstream_t *s = idx_stream_open(file, offset);
    if (s == nullptr) return -1;
    // One allocation serves both: the key in front and the record id in the 16 bytes behind it.
    uint8_t *key = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc(ECI_BT_KEY_SIZE + 16));
    // Stays -1 unless the record-id size was read and matches, so a file too short to hold it
    // fails without a branch of its own.
    int rc = -1;
    uint16_t r = 0;
    if (key == nullptr) {
        kti_err(ECI_KT_E_NOMEM, "no memory for an import key.");
    } else if (idx_stream_get(s, &r, 2) == 0) {
        // Besides rejecting a foreign file this bounds r: open limits the did to 8 bytes, so r is
        // at most 9 and fits behind the key.
        if (r != kt->kt_didlen + 1) {
            kti_err(ECI_KT_E_KEYLEN, "import record-id size is not the index's.");
        } else {
            uint8_t *rid = key + ECI_BT_KEY_SIZE;
            int g;
            rc = 0;
            // bti_get_key returns 0 at the end of the file, which ends the loop with rc still 0,
            // and a negative value on an error.
            while (rc == 0 && (g = bti_get_key(kt->kt_bt, s, key)) != 0) {
                uint32_t n;
                // After a failed read the key buffer holds no string to measure, hence the 0.
                const size_t kl = g < 0 ? 0 : strlen(reinterpret_cast<char *>(key));
                if (g < 0 || idx_stream_get(s, &n, 4) != 0) {
                    rc = -1;
                } else if (kl == 0 || kl >= ECI_KT_MAX_KEY) {
                    rc = kti_err(ECI_KT_E_KEYLEN, "import key of 128 bytes or more, or empty.");
                } else if ((int64_t)n * r > idx_stream_left(s)) {
                    // The product is formed in 64 bits, as a count of 0xFFFFFFFF times 5 would
                    // wrap in 32. Testing it ahead of the loop refuses a count the file cannot
                    // back before any of this key's entries is inserted.
                    rc = kti_err(ECI_BT_E_READ, "import file ends inside a key's record ids.");
                }
                for (uint32_t i = 0; rc == 0 && i < n; i++) {
                    if (idx_stream_get(s, rid, r) != 0) {
                        rc = -1;
                        break;
                    }
                    // The marker comes from the file unchanged. Entries with 0x80 raise the record
                    // count, so the count is rebuilt along with the trie.
                    const uint8_t marker = rid[kt->kt_didlen];
                    if (((marker & 0x80) && kti_top_add(kt, 1) != 0) ||
                        kti_ins_rotation(kt, key, (int)kl, marker & 0x7f) != 0 ||
                        eci_bt_insert(kt->kt_bt, key, rid, 0) != 0)
                        rc = -1;
                }
            }
            // Written only when all entries went in; on failure the header page keeps its former
            // content.
            if (rc == 0) rc = kti_write_hdr(kt);
        }
    }
    eci_g_memdrv.mem_free(key);
    idx_stream_close(s);
    return rc;
}

void *kt_idx_cur_prepare(void *state, int)
{
    ecikt_t *kt = kt_of(state);
    if (kt == nullptr) {
        kti_err(ECI_BT_E_MISSING, "cursor without an index.");
        return nullptr;
    }
    KtCur *c = static_cast<KtCur *>(eci_g_memdrv.mem_malloc(sizeof(KtCur)));
    if (c == nullptr) {
        kti_err(ECI_KT_E_NOMEM, "no memory for a cursor.");
        return nullptr;
    }
    // Zeroing leaves opened at 0, so a cursor that was prepared but never searched with behaves
    // like an empty result.
    memset(c, 0, sizeof *c);
    c->kt = kt;
    c->bt = eci_bt_cur_prepare(kt->kt_bt);
    if (c->bt == nullptr) {
        eci_g_memdrv.mem_free(c);
        return nullptr;
    }
    return c;
}

int kt_idx_cur_open(void *cstate, int mode, const void *const *first, const void *const *, void *)
{
    KtCur *c = kc_of(cstate);
    if (c == nullptr) return kti_err(ECI_BT_E_MISSING, "search without a cursor.");
    // Cleared before anything can fail, so a refused search does not leave the previous result
    // readable.
    c->opened = 0;
    if (mode == ECI_BT_S_ALL) {
        c->plen = 0;
    } else if (mode == ECI_BT_S_PREFIX) {
        const char *p = first != nullptr ? static_cast<const char *>(first[0]) : nullptr;
        if (p == nullptr) return kti_err(ECI_BT_E_MISSING, "search without a prefix.");
        // Counted in bytes, not characters, because getdid compares it with the shared length in
        // the markers.
        c->plen = (int32_t)strnlen(p, ECI_KT_MAX_KEY);
        if (c->plen >= ECI_KT_MAX_KEY) return kti_err(ECI_KT_E_KEYLEN, "search prefix of 128 bytes or more.");
        // An empty prefix matches every rotation. It becomes the search for all records, and plen,
        // already 0, makes getdid pick one entry for each.
        if (c->plen == 0) mode = ECI_BT_S_ALL;
    } else {
        // Other modes are not refused: opened stays 0, and the search simply finds nothing.
        return 0;
    }
    const void *k = first != nullptr ? first[0] : nullptr;
    if (eci_bt_cur_open(c->bt, mode, mode == ECI_BT_S_ALL ? nullptr : k, nullptr) != 0) return -1;
    c->opened = 1;
    return 0;
}

void kt_idx_cur_close(void *cstate)
{
    KtCur *c = kc_of(cstate);
    if (c == nullptr) return;
    eci_bt_cur_close(c->bt);
    eci_g_memdrv.mem_free(c);
}

// An interrupt request is accepted but has no effect on the search.
int kt_idx_cur_intr(void *) { return 0; }

int kt_idx_cur_fetch(void *cstate)
{
    KtCur *c = kc_of(cstate);
    return c->opened ? eci_bt_cur_fetch(c->bt) : 0;
}

int kt_idx_cur_fetch_offset(void *cstate, int direction)
{
    KtCur *c = kc_of(cstate);
    return c->opened ? eci_bt_cur_fetch_edge(c->bt, direction, 0) : 1;
}

/* The next entry of the key that stands for its record: with a prefix one
 * whose shared part is shorter than the prefix (the prefix begins in it,
 * not only in the rotation before); without, the counting entry. */
int kt_idx_cur_getdid(void *cstate, void *did, int32_t *len)
{
    KtCur *c = kc_of(cstate);
    if (!c->opened) return 0;
    for (;;) {
        void *rid;
        int32_t n;
        const int g = eci_bt_cur_getdid(c->bt, &rid, &n);
        if (g <= 0) return g;
        const int dl = c->kt->kt_didlen;
        // Tested before the marker is read, since rid[dl] exists only when the record id is one
        // byte longer than the did.
        if (n != dl + 1) return kti_err(ECI_BT_E_DAMAGED, "a key tree record id of the wrong size.");
        const uint8_t marker = static_cast<uint8_t *>(rid)[dl];
        // With a prefix of 2 bytes a marker of 0x81 passes, as its shared length is 1, while 0x02
        // is skipped because 2 is not below 2. Without a prefix only the top bit counts: 0x81
        // passes and 0x01 does not. This is what keeps a record with several matching rotations
        // from being handed out more than once.
        const bool pass = c->plen == 0 ? (marker & 0x80) != 0 : (marker & 0x7f) < c->plen;
        if (!pass) continue;
        // Only the did is copied, so callers never see the marker. did is in truth the address of
        // a pointer, which is set to the cursor's buffer.
        memcpy(c->did, rid, (size_t)dl);
        *static_cast<void **>(did) = c->did;
        *len = dl;
        return 1;
    }
}

int kt_idx_cur_getcnt(void *cstate, int64_t *count)
{
    KtCur *c = kc_of(cstate);
    if (!c->opened) {
        *count = 0;
        return 0;
    }
    // Passed on as the B-tree cursor gives it; the marker test of getdid plays no part in this
    // number.
    return eci_bt_cur_getcnt(c->bt, count);
}

int kt_idx_cur_getkey(void *cstate, void *buf, int32_t size, int flag)
{
    KtCur *c = kc_of(cstate);
    // An error here, where other slots answer with an empty result, as there is no key to put into
    // buf. The key returned after a search is a rotation, not necessarily the whole text that was
    // inserted.
    if (!c->opened) return kti_err(ECI_KT_E_NOMATCH, "no current rotation.");
    return eci_bt_cur_getkey(c->bt, buf, size, flag);
}

int kt_idx_cur_setdir(void *cstate, int direction)
{
    KtCur *c = kc_of(cstate);
    return c->opened ? eci_bt_cur_setdir(c->bt, direction) : 0;
}

void *kt_idx_desc_dup(void *state, int)
{
    const ecikt_t *kt = kt_of(state);
    if (kt == nullptr) {
        kti_err(ECI_BT_E_MISSING, "copy without an index.");
        return nullptr;
    }
    ecikt_t *c = static_cast<ecikt_t *>(eci_g_memdrv.mem_malloc(sizeof(ecikt_t)));
    if (c == nullptr) {
        kti_err(ECI_KT_E_NOMEM, "no memory for a key tree.");
        return nullptr;
    }
    memcpy(c, kt, sizeof *c);
    // After the memcpy both states point to the same step list. The copy must start with none, or
    // free_state would free the original's list a second time.
    c->kt_steps = nullptr;
    c->kt_nsteps = c->kt_capsteps = 0;
    c->kt_bt = eci_bt_dup_alloc(kt->kt_bt);
    if (c->kt_bt == nullptr) {
        // The copy owns nothing else at this point, so freeing the block alone is enough.
        eci_g_memdrv.mem_free(c);
        return nullptr;
    }
    return c;
}

void kt_idx_desc_free(void *state) { free_state(kt_of(state), 0); }

void kt_idx_desc_commit(void *to_state, void *from_state)
{
    ecikt_t *to = kt_of(to_state), *from = kt_of(from_state);
    if (to == nullptr || from == nullptr || to == from) return;
    // Cursors hold the B-tree handle they were prepared on, so the target's handle stays and takes
    // over the other's content. Replacing the pointer would leave those cursors with a stale
    // handle.
    eci_bt_dup_commit(to->kt_bt, from->kt_bt);
    /* The trie's root and row store moved on in the transaction. */
    to->kt_hdr = from->kt_hdr;
}

/* Sizes of the nodes below row, walked depth first. */
struct KtStat {
    long sep_nodes, str_nodes;
    double sep_size, str_size;
};

int walk(ecikt_t *kt, uint32_t row, KtStat *st, int depth)
{
    // Row 0 means no child, which ends a branch and also covers an empty trie.
    if (row == 0) return 0;
    // Keys have at most 127 bytes, so a sound trie ends long before this depth. In a damaged one
    // whose rows point back at each other, the limit is what ends the recursion.
    if (depth > ECI_KT_MAX_KEY + 1) return kti_err(ECI_BT_E_DAMAGED, "a trie deeper than any key.");
    // Each level holds its node until its children are done. Taken from the heap, up to 130 nested
    // nodes do not weigh on the stack.
    ktinode_t *nd = static_cast<ktinode_t *>(eci_g_memdrv.mem_malloc(sizeof(ktinode_t)));
    if (nd == nullptr) return kti_err(ECI_KT_E_NOMEM, "no memory for a node.");
    int rc = kti_read(kt, row, nd);
    if (rc == 0 && nd->sep) {
        st->sep_nodes++;
        // A separate node takes 2 bytes and 9 for each entry, so three entries make 29.
        st->sep_size += 2 + 9 * nd->n;
        // Entries with a count of 0 are free, and their child is not followed. Free entries still
        // count towards the size above, as they occupy the row.
        for (int32_t i = 0; i < nd->n && rc == 0; i++)
            if (nd->e[i].count != 0) rc = walk(kt, nd->e[i].child, st, depth + 1);
    } else if (rc == 0) {
        st->str_nodes++;
        // A string node takes 10 bytes and its label: a label of 5 bytes makes 15. It has a single
        // child, so there is no loop here.
        st->str_size += 10 + nd->llen;
        rc = walk(kt, nd->child, st, depth + 1);
    }
    eci_g_memdrv.mem_free(nd);
    return rc;
}

void kt_debug(void *state, void *out)
{
    ecikt_t *kt = kt_of(state);
    ecibtdbg_t *d = static_cast<ecibtdbg_t *>(out);
    if (kt == nullptr || d == nullptr || d->bd_text == nullptr) {
        kti_err(ECI_BT_E_MISSING, "debug without an index or output.");
        return;
    }
    KtStat st = {0, 0, 0, 0};
    ktinode_t top;
    // The walk starts below the top node, so that node is in neither count, and an empty index
    // reports zeros. All statistics are gathered before the first line is printed; a failure
    // leaves the output untouched.
    if (kti_read(kt, kt->kt_hdr.kh_root, &top) != 0 || walk(kt, top.e[0].child, &st, 0) != 0) return;
    ecivrowstat_t vs;
    memset(&vs, 0, sizeof vs);
    if (eci_vrow_stat(kt->kt_stm, &kt->kt_hdr.kh_vrow, &vs) != 0) return;
    char *t = d->bd_text;
    // Output is appended at the position the caller passes in, a negative one being taken as the
    // start of the buffer.
    int pos = d->bd_pos < 0 ? 0 : d->bd_pos;
    auto line = [&](const char *fmt, auto... v) {
        if (pos >= d->bd_len) return;
        const int n = snprintf(t + pos, (size_t)(d->bd_len - pos), fmt, v...);
        // snprintf returns the length the line would have had. With bd_len 100, pos 90 and a line
        // of 20 the text is cut and pos becomes 99, the place of the terminating zero, so later
        // lines add nothing and the buffer stays terminated.
        if (n > 0) pos = pos + n < d->bd_len ? pos + n : d->bd_len - 1;
    };
    line("-------- separate node status\n");
    line("node counts       :%ld\n", st.sep_nodes);
    line("node total size   :%0.0f\n", st.sep_size);
    line("-------- string node status\n");
    line("node counts       :%ld\n", st.str_nodes);
    line("node total size   :%0.0f\n", st.str_size);
    line("-------- node average size\n");
    // The test for zero nodes avoids dividing by zero when the index is empty.
    line("separate node     :%0.1f\n", st.sep_nodes ? st.sep_size / (double)st.sep_nodes : 0.0);
    line("string node       :%0.1f\n", st.str_nodes ? st.str_size / (double)st.str_nodes : 0.0);
    line(" *** vrow stat ***\n");
    line("  use total size  : %ld\n", (long)vs.vs_use_total);
    line("  use byte size   : %ld\n", (long)vs.vs_use_bytes);
    line("  use row count   : %ld\n", (long)vs.vs_use_rows);
    line("  free byte size  : %ld\n", (long)vs.vs_free_bytes);
    line("  free row count  : %ld\n", (long)vs.vs_free_rows);
    // Handed back so that the next writer continues behind this text.
    d->bd_pos = pos;
}

}  // namespace

// constinit makes the compiler reject an initialiser that would need code at start-up, so the
// table is complete before any dynamic initialisation runs. Designated initialisers must keep the
// order in which the members are declared, so a new slot goes in at its place in eciidxdrv_t.
extern "C" constinit const eciidxdrv_t eci_g_idx_kt = {
    /* create: checks, row store with the top node, B-tree, header page */
    .create = kt_idx_create,
    /* export: the B-tree's format; import: each entry into the trie too */
    .export_ = kt_idx_export,
    .import_ = kt_idx_import,
    /* drop: row store, B-tree, header page */
    .drop = kt_idx_drop,
    /* empty: row store made anew with its top node, B-tree emptied */
    .empty = kt_idx_empty,
    /* open: header read, B-tree opened */
    .open = kt_idx_open,
    .close = kt_idx_close,
    /* set_sfn: not supported */
    .set_sfn = kt_idx_set_sfn,
    /* insert, delete: every rotation into (out of) the trie and the B-tree */
    .insert = kt_idx_insert,
    .delete_ = kt_idx_delete,
    /* delete_ids: B-tree entries of the dids, their rotations out of the trie */
    .delete_ids = kt_idx_delete_ids,
    /* update: not supported */
    .update = kt_idx_update,
    /* cur_prepare .. cur_setdir: the B-tree cursor; getdid hands each record once */
    .cur_prepare = kt_idx_cur_prepare,
    .cur_open = kt_idx_cur_open,
    .cur_close = kt_idx_cur_close,
    .cur_intr = kt_idx_cur_intr,
    .cur_fetch = kt_idx_cur_fetch,
    .cur_fetch_offset = kt_idx_cur_fetch_offset,
    .cur_getdid = kt_idx_cur_getdid,
    .cur_getcnt = kt_idx_cur_getcnt,
    .cur_getkey = kt_idx_cur_getkey,
    .cur_setdir = kt_idx_cur_setdir,
    /* desc_dup, desc_free: level copies with their own B-tree handle */
    .desc_dup = kt_idx_desc_dup,
    .desc_free = kt_idx_desc_free,
    /* get_count, delete_auto: none */
    .get_count = nullptr,
    .delete_auto = nullptr,
    /* debug: trie and row store statistics */
    .debug = kt_debug,
    /* csvimpt: none */
    .csvimpt = nullptr,
    /* desc_commit: B-tree handle and trie header of level L-1 in place */
    .desc_commit = kt_idx_desc_commit,
};

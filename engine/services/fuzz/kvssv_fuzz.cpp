/*
 * Fuzz target of the key-value store's payload readers: the key fields of
 * KDVG and KDVD (every search mode) and the records of KDVP, for every key
 * type the requests serve; each converted key is written back as a reply
 * would write it.
 *
 * Input: byte 0 picks the key type (modulo the table below), byte 1 the
 * reader: 0 to 4 the search modes 1 to 5, anything else KDVP records; the
 * rest is the payload.
 *
 * Whatever the payload, no read may pass its end, a converted key keeps
 * to its type's size, and a reader that refuses consumes nothing beyond
 * what it was given.
 */
#include <stdint.h>
#include <string.h>

#include "eci_dt.h"
#include "fuzz_check.h"
#include "kvssv_int.h"

namespace {

const int kTypes[] = {ECIDT_INT16, ECIDT_UINT16, ECIDT_INT32, ECIDT_UINT32, ECIDT_VARCHAR,
                      ECIDT_INT64, ECIDT_UINT64, ECIDT_LOG,   ECIDT_DOUBLE};

void check_key(int type, const kvs::Key &k, svwire::Wr &w)
{
    FUZZ_CHECK(k.len >= 0);
    if (type == ECIDT_VARCHAR) {
        FUZZ_CHECK(k.len <= kvs::kTextMax);
        FUZZ_CHECK(k.b[k.len] == '\0');
    } else {
        FUZZ_CHECK(k.len <= kvs::key_buf_size(type));
    }
    kvs::write_key(w, type, k.b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const int type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    const int reader = data[1];
    svwire::Rd rd{data + 2, size - 2};
    svwire::Buf out;
    svwire::Wr w{out};
    if (reader < 5) {
        kvs::Cond c;
        memset(&c, 0, sizeof c);
        const size_t before = rd.n;
        if (kvs::set_select_cond(reader + 1, type, rd, &c)) {
            FUZZ_CHECK(kvs::key_type_served(type));
            if (c.op != 4 && c.op != 5) check_key(type, c.k1, w);
            if (c.op == ECI_CUR_OP_BETWEEN) check_key(type, c.k2, w);
        }
        FUZZ_CHECK(rd.n <= before);
        return 0;
    }
    for (int i = 0; i < kvs::kMaxRecords; ++i) {
        kvs::Key k;
        const uint8_t *val = nullptr;
        uint16_t vlen = 0;
        const size_t before = rd.n;
        int r = kvs::read_put_record(type, rd, &k, &val, &vlen);
        FUZZ_CHECK(rd.n <= before);
        if (r != 0) break;
        FUZZ_CHECK(val != nullptr && val >= data && val + vlen <= data + size);
        check_key(type, k, w);
    }
    return 0;
}

/*
 * Fuzz target of the index-file reader. The input is the whole file,
 * handed over under the name of an hour's index file.
 *
 * A read either reports the file faulty (0, nothing handed out) or gives
 * parts that each decode to one index record: a 23-character name and
 * exactly as many ids as the record's data holds.
 */
#include <string.h>

#include "fuzz_util.h"
#include "sdts_datf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    static const std::string path = (FuzzScratch::dir() / "20231114220000_60_I.sdt").string();
    fuzz_write_file(path, data, size);
    sdtsdatf_t *f = nullptr;
    int rc = sdts_get_datf(0, path.c_str(), 0, &f);
    FUZZ_CHECK(rc == 0 || rc == 1);
    FUZZ_CHECK((rc == 1) == (f != nullptr));
    for (const sdtsdpart_t *p = f != nullptr ? f->parts : nullptr; p != nullptr; p = p->next) {
        FUZZ_CHECK(p->hdr.n <= 1);
        sdtsidxrec_t r;
        FUZZ_CHECK(sdts_idx_record(p, &r) == 0);
        FUZZ_CHECK(strlen(r.name) == SDTS_DATF_NAME && r.kind <= 2);
        FUZZ_CHECK(r.ids + 2 * r.count == p->data + p->len);
        uint32_t sum = 0;
        for (int32_t i = 0; i < r.count; i++) sum += sdts_idx_id(&r, i);
        (void)sum;
    }
    sdts_destroy_datf(f);
    eci_error_clear_all();
    return 0;
}

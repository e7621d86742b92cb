// The engine's memory ring of a column read directly, so that the tests of the inserts can see
// what was stored without going through the layer's own reads.
#pragma once

#include <sdts_col_int.h>
#include <sdts_ins.h>
#include <sdts_ins_int.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace quor::core::db::testing {

struct StoredSample {
    uint64_t time;  // 0 for rate-driven columns, whose records hold no time
    std::vector<uint8_t> bytes;
};

inline uint64_t insertCount(sdtsdb_t* db, int32_t cid) {
    const sdtscol_t* c = sdts_get_icol(db, cid);
    return c ? sdts_col_icnt(c) : 0;
}

// Sample number n (from 0) of column cid, or nothing when it was never stored or is overwritten.
inline std::optional<StoredSample> storedSample(sdtsdb_t* db, int32_t cid, uint64_t n) {
    const sdtscol_t* c = sdts_get_icol(db, cid);
    if (c == nullptr || c->ring == nullptr || n >= sdts_col_icnt(c)) return std::nullopt;
    int64_t m = sdts_cnvt_abs2mem_pos(sdts_col_icnt(c), c->save_count, n);
    if (m < 0) return std::nullopt;
    const uint8_t* rec = c->ring + m * c->rec_size;
    StoredSample out{0, {}};
    switch (c->kind) {
    case SDTS_CT_LV: {
        const uint8_t* value;
        int32_t length;
        std::memcpy(&out.time, rec, 8);
        std::memcpy(&value, rec + 8, sizeof value);
        std::memcpy(&length, rec + 16, 4);
        out.bytes.assign(value, value + length);
        break;
    }
    case SDTS_CT_LF:
        std::memcpy(&out.time, rec, 8);
        out.bytes.assign(rec + 8, rec + c->rec_size);
        break;
    default:
        out.bytes.assign(rec, rec + c->rec_size);
    }
    return out;
}

inline std::optional<StoredSample> newestSample(sdtsdb_t* db, int32_t cid) {
    uint64_t count = insertCount(db, cid);
    return count == 0 ? std::nullopt : storedSample(db, cid, count - 1);
}

}  // namespace quor::core::db::testing

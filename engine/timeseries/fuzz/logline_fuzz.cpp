/*
 * Fuzz target of the data-loss reader of the engine log. The first byte
 * chooses the line reader's buffer size (1 to 64 bytes, so that lines
 * span many buffers) and the capacity of the record; the rest is the whole
 * content of the engine log file.
 *
 * Every complete line comes back at most SDTS_LOG_LINE_MAX bytes long and
 * is parsed within its bytes: an entry has a path no longer than the line,
 * file fields only when the path ends in a data file name, a message
 * exactly when the code field was read. Then the public reader runs over
 * the same bytes as the log file: every call stays within the capacity,
 * ends, and frees what it made.
 */
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz_util.h"
#include "sd.h"
#include "sdts_db.h"
#include "sdts_log.h"
#include "sdts_log_int.h"

namespace {

void check_entry(const sdtslogent_t &e, size_t line_len)
{
    FUZZ_CHECK(e.path != nullptr && strlen(e.path) <= line_len);
    FUZZ_CHECK(strlen(e.item) <= 7 && strlen(e.fclass) == 3 && strlen(e.op) <= 2);
    FUZZ_CHECK(e.codes_valid == 0 || e.codes_valid == 1);
    FUZZ_CHECK((e.msg != nullptr) == (e.codes_valid == 1));
    if (e.kind != 0) {
        FUZZ_CHECK(strlen(e.file_text) == 14 && strspn(e.file_text, "0123456789") == 14);
        FUZZ_CHECK(e.period <= 99);
    } else {
        FUZZ_CHECK(e.file_text[0] == '\0' && e.file_time == 0 && e.period == 0);
    }
}

void lines_of(const uint8_t *data, size_t size, size_t bufsize)
{
    int fd = memfd_create("logline", 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(size == 0 || write(fd, data, size) == (ssize_t)size);
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    static SdtsLogLines r;
    FUZZ_CHECK(sdts_log_lines_open(&r, fd, bufsize) == 0);
    size_t seen = 0;
    int rc;
    while ((rc = sdts_log_lines_next(&r)) == 1) {
        FUZZ_CHECK(r.len <= SDTS_LOG_LINE_MAX && r.line[r.len] == '\0');
        seen += r.len + 1;
        // An exact-size copy: a read past the line is a read past the
        // allocation for the address sanitizer.
        std::string line(r.line, r.len);
        char *exact = (char *)malloc(r.len > 0 ? r.len : 1);
        memcpy(exact, line.data(), r.len);
        sdtslogent_t e;
        memset(&e, 0, sizeof e);
        const char *why = nullptr;
        int p = sdts_log_parse(exact, r.len, (int)(bufsize & 1), &e, &why);
        if (p == SDTS_LOGLINE_ENTRY) {
            check_entry(e, r.len);
        } else {
            FUZZ_CHECK(p == SDTS_LOGLINE_BAD && why != nullptr && e.path == nullptr);
        }
        sdts_log_clear_entry(&e);
        int64_t t;
        (void)sdts_log_line_time(exact, r.len, &t);
        (void)sdts_log_is_banner(exact, r.len);
        free(exact);
    }
    FUZZ_CHECK(rc == 0);
    if (!r.overlong) FUZZ_CHECK(seen <= size);
    sdts_log_lines_close(&r);
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string log = (FuzzScratch::dir() / "eng").string();
    static const bool started = sd_init(("ECI_LOG_FILE=" + log + ";").c_str()) == 0;
    FUZZ_CHECK(started);
    static sdtsdb_t *db = sdts_open_db("DBG_TEST_1=Y;");
    FUZZ_CHECK(db != nullptr);
    if (size == 0) return 0;

    const size_t bufsize = 1 + data[0] % 64;
    const int32_t capacity = 1 + data[0] % 5;
    lines_of(data + 1, size - 1, bufsize);

    fuzz_write_file(log + ".log", data + 1, size - 1);
    sdtsloginfo_t *info = sdts_get_log_info(db, 1, capacity);
    FUZZ_CHECK(info != nullptr);
    for (int call = 0; call < 64; ++call) {
        FUZZ_CHECK(info->count >= 0 && info->count <= capacity);
        for (int32_t i = 0; i < info->count; ++i) check_entry(info->entries[i], SDTS_LOG_LINE_MAX);
        if (info->status != SDTS_LOG_FULL) break;
        FUZZ_CHECK(sdts_cont_log_info(info) >= 0);
    }
    sdts_free_log_info(info);
    eci_error_clear_all();
    return 0;
}

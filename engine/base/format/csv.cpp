/*
 * CSV reader: one whole file of comma-separated values with a fixed number
 * of columns, read into memory and cut in place into cell texts.
 *
 * Grammar of one row (cols cells):
 *
 *   row   := cell ("," cell){cols-1} eol
 *   cell  := blanks (quoted | bare)
 *   quoted:= q chars q ignored      q is " or '; no escapes, may span lines
 *   bare  := chars up to "," or LF, trailing blanks and a CR before LF cut
 *   eol   := LF | end of text
 *
 * Scanning is bounded by the size the file layer returned, not by a NUL, so
 * a stray zero byte in the file cannot end the table early or hide rows.
 * Every row consumes at least one line feed or the end of the text, hence
 * (line feeds + 1) rows of cells always suffice.
 */
#include "eci_csv.h"

#include <stdint.h>
#include <string.h>

#include "eci_error.h"
#include "eci_file.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_str.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrPath = 11211;
constexpr int kErrNoData = 111201;
constexpr int kErrQuote = 111202;
constexpr int kErrShort = 111203;
constexpr int kErrMany = 111204;
constexpr int kErrEmpty = 111206;
constexpr int kErrCols = 111207;

/* Cells never filled refer here; never written through. */
char g_empty_cell[1] = "";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

/* Reading state over [p, end). */
struct Reader {
    char *p;
    char *end;
    const char *path;
    int row; /* 1-based, for messages */
};

/* Length of a byte-order mark at the start of the text. */
size_t bom_length(const char *p, const char *end)
{
    const size_t n = (size_t)(end - p);
    const unsigned char *u = (const unsigned char *)p;
    if (n >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF)
        return 3;
    if (n >= 2 && ((u[0] == 0xFF && u[1] == 0xFE) || (u[0] == 0xFE && u[1] == 0xFF)))
        return 2;
    return 0;
}

/* Reads one cell at r.p and leaves r.p on the character that ended it (a
 * comma, a line feed, or end). Returns the cell, or null after recording
 * an error. */
char *read_cell(Reader &r, int col)
{
    while (r.p < r.end && is_blank(*r.p))
        r.p++;
    if (r.p >= r.end) {
        eci_error_set(nullptr, 0, kErrNoData, 0,
                      "[CSV] Failed to read csv file '%s'.(column data not found. line:%d cols:%d)",
                      nullptr, 0, r.path, r.row, col + 1);
        return nullptr;
    }
    const char q = *r.p;
    if (q == '"' || q == '\'') {
        char *cell = r.p + 1;
        char *close = (char *)memchr(cell, q, (size_t)(r.end - cell));
        if (close == nullptr) {
            eci_error_set(nullptr, 0, kErrQuote, 0,
                          "[CSV] Failed to read csv file '%s'.(column data quote end not found. line:%d cols:%d)",
                          nullptr, 0, r.path, r.row, col + 1);
            return nullptr;
        }
        *close = '\0';
        r.p = close + 1;
        while (r.p < r.end && *r.p != ',' && *r.p != '\n')
            r.p++;
        return cell;
    }
    char *cell = r.p;
    while (r.p < r.end && *r.p != ',' && *r.p != '\n')
        r.p++;
    char *e = r.p;
    if (e < r.end && *e == '\n' && e > cell && e[-1] == '\r')
        e--;
    while (e > cell && is_blank(e[-1]))
        e--;
    /* The cut is written after the terminating character is known; r.p
     * still points at it. */
    if (e < r.p)
        *e = '\0';
    return cell;
}

/* Reads one row into cells; 0, or -1 after recording an error. */
int read_row(Reader &r, char **cells, int cols)
{
    for (int col = 0; col < cols; col++) {
        char *cell = read_cell(r, col);
        if (cell == nullptr)
            return -1;
        const bool at_comma = r.p < r.end && *r.p == ',';
        const bool last = col == cols - 1;
        if (at_comma && last) {
            eci_error_set(nullptr, 0, kErrMany, 0,
                          "[CSV] Failed to read csv file '%s'.(csv columns too many. line:%d)",
                          nullptr, 0, r.path, r.row);
            return -1;
        }
        if (!at_comma && !last) {
            eci_error_set(nullptr, 0, kErrShort, 0,
                          "[CSV] Failed to read csv file '%s'.(csv columns too short. line:%d)",
                          nullptr, 0, r.path, r.row);
            return -1;
        }
        if (r.p < r.end)
            *r.p++ = '\0';
        cells[col] = cell;
    }
    return 0;
}

/* Steps past the line at r.p, its line feed included. */
void skip_line(Reader &r)
{
    char *lf = (char *)memchr(r.p, '\n', (size_t)(r.end - r.p));
    r.p = lf != nullptr ? lf + 1 : r.end;
}

int parse(ecicsv_t *csv, int64_t size)
{
    Reader r{csv->text, csv->text + size, csv->path, 0};
    r.p += bom_length(r.p, r.end);
    while (r.p < r.end) {
        if (csv->comment != 0 && *r.p == csv->comment) {
            skip_line(r);
            continue;
        }
        r.row = csv->rows + 1;
        if (read_row(r, csv->cells + (size_t)csv->rows * (size_t)csv->cols, csv->cols) != 0)
            return -1;
        csv->rows++;
    }
    if (csv->rows == 0) {
        eci_error_set(nullptr, 0, kErrEmpty, 0, "[CSV] Failed to read csv file'%s'.(data not found)",
                      nullptr, 0, csv->path);
        return -1;
    }
    return 0;
}

int32_t count_line_feeds(const char *p, int64_t size)
{
    int64_t n = 0;
    const char *end = p + size;
    while ((p = (const char *)memchr(p, '\n', (size_t)(end - p))) != nullptr) {
        n++;
        p++;
    }
    return (int32_t)n;
}

} // namespace

extern "C" {

ecicsv_t *eci_csv_get(const char *path, int cols, int comment)
{
    if (path == nullptr || *path == '\0') {
        eci_error_set(nullptr, 0, kErrPath, 0,
                      "[CSV] Failed to read csv file.(arguments path error)", nullptr, 0);
        return nullptr;
    }
    if (cols < 1 || cols > ECI_CSV_MAX_COLS) {
        eci_error_set(nullptr, 0, kErrCols, 0, "[CSV] Failed to read csv file.(invalid col count)",
                      nullptr, 0);
        return nullptr;
    }
    ecicsv_t *csv = (ecicsv_t *)eci_g_memdrv.mem_malloc(sizeof(ecicsv_t));
    if (csv == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0, "[CSV] Failed to read csv file 'size=%d'. [malloc]",
                      nullptr, 0, (int)sizeof(ecicsv_t));
        return nullptr;
    }
    memset(csv, 0, sizeof(*csv));
    csv->cols = cols;
    csv->comment = (char)comment;
    csv->path = eci_str_save(path);
    if (csv->path == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0, "[CSV] Failed to read csv file 'size=%d'. [strsave]",
                      nullptr, 0, (int)strlen(path));
        eci_csv_free(csv);
        return nullptr;
    }

    const int64_t size = eci_file_read(path, &csv->text);
    if (size <= 0 || csv->text == nullptr) {
        eci_log_print(ECI_LOG_ERROR, 0, nullptr, 0, "[CSV]Failed to read csv file'%s'.(can't read file)",
                      path);
        /* An empty file holds no row; saying so keeps a null result from
         * arriving with an empty error record. */
        if (size == 0)
            eci_error_set(nullptr, 0, kErrEmpty, 0, "[CSV] Failed to read csv file'%s'.(data not found)",
                          nullptr, 0, path);
        eci_csv_free(csv);
        return nullptr;
    }
    /* Rows are bounded by line feeds; a file with 2^31 of them cannot be
     * indexed by the 32-bit counts. */
    const int32_t lines = count_line_feeds(csv->text, size);
    const uint64_t ncells = ((uint64_t)lines + 1) * (uint64_t)cols;
    if (lines < 0 || ncells > SIZE_MAX / sizeof(char *)) {
        eci_error_set(nullptr, 0, kErrMemory, 0, "[CSV] Failed to read csv file '%s'. [malloc]",
                      nullptr, 0, path);
        eci_csv_free(csv);
        return nullptr;
    }
    csv->lines = lines;
    csv->cells = (char **)eci_g_memdrv.mem_malloc(ncells * sizeof(char *));
    if (csv->cells == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0, "[CSV] Failed to read csv file '%s'. [malloc]",
                      nullptr, 0, path);
        eci_csv_free(csv);
        return nullptr;
    }
    for (uint64_t i = 0; i < ncells; i++)
        csv->cells[i] = g_empty_cell;

    if (parse(csv, size) != 0) {
        eci_csv_free(csv);
        return nullptr;
    }
    return csv;
}

void eci_csv_free(ecicsv_t *csv)
{
    if (csv == nullptr)
        return;
    eci_g_memdrv.mem_free(csv->text);
    eci_g_memdrv.mem_free(csv->path);
    eci_g_memdrv.mem_free(csv->cells);
    eci_g_memdrv.mem_free(csv);
}

} // extern "C"

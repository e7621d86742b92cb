/*
 * eci_csv.h - loads a whole file of comma-separated values with a fixed
 * number of columns into a table of cell texts.
 *
 * The file is read once into memory and cut in place: every cell is a
 * reference into that one text, so a table costs the file's size plus one
 * array of references.
 */
#ifndef ECI_CSV_H
#define ECI_CSV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_CSV_MAX_COLS 64

typedef struct ecicsv {
    char *path;       /* own copy of the file path */
    char *text;       /* the whole file, cut into cells */
    int32_t lines;    /* line feeds in the file; bounds the rows */
    int32_t rows;     /* rows read */
    int32_t cols;     /* 1 to 64 */
    char **cells;     /* (lines + 1) x cols references, row after row; a cell
                         never filled refers to an empty text */
    char comment;     /* lines starting with it are skipped; 0 for none */
} ecicsv_t;

/* Reads the file at path as a table of cols columns. Lines beginning with
 * comment (when not 0) are skipped. Cells may be quoted with " or ' (no
 * escapes; commas and line feeds inside belong to the cell). A UTF-8,
 * UTF-16LE or UTF-16BE byte-order mark at the start is skipped.
 * Null on failure: 11211 empty path, 111207 column count outside 1 to 64,
 * 1 memory, 111201 to 111206 format errors. A missing or empty file is
 * reported to the engine log. */
ecicsv_t *eci_csv_get(const char *path, int cols, int comment);

/* Frees the text, the path, the cells and the record; null is allowed. */
void eci_csv_free(ecicsv_t *csv);

#ifdef __cplusplus
}
#endif

#endif /* ECI_CSV_H */

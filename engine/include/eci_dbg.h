/*
 * Formatted text writers used by every debug dump and listing of the
 * engine.  Calls chain: each returns the new write position, and the space
 * given to the next call is the end of the buffer minus that position.
 * Formats are checked like printf's, so an empty line is written with the
 * format "%s" and "" rather than with an empty format.
 */
#ifndef ECI_DBG_H
#define ECI_DBG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Appends at most 1023 formatted characters and a NUL at pos, cut to
 * space - 1 characters when they do not fit (the result is then the last
 * byte of the space).  With pos null the text goes to standard output and
 * null is returned. */
char *eci_dbg_print(char *pos, int space, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* As eci_dbg_print with a line end behind the text; a text cut to fit
 * loses its line end.  A space of 1 or less writes nothing. */
char *eci_dbg_println(char *pos, int space, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Appends "[p:%d s:%02d.%06d] text" and a line end to "io2.log" in the
 * working directory, flushing each line. */
void dbg_outfile(const char *text);

#ifdef __cplusplus
}
#endif

#endif

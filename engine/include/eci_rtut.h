/*
 * eci_rtut.h - the type descriptor of column and window values and the
 * conversions of single values between the numeric type codes.
 *
 * A type is written as a name with an optional element count in brackets
 * ("double", "int16[ 3 ]"); the descriptor keeps the sizes that the name
 * implies. The conversions read or write one little-endian element at the
 * start of the given bytes and give the same result on every architecture,
 * NaN and out-of-range values included: nothing is left to the machine's
 * own float-to-integer instruction.
 */
#ifndef ECI_RTUT_H
#define ECI_RTUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Type codes of the time-series data types. */
#define ECI_DT_INT8 1
#define ECI_DT_INT16 2
#define ECI_DT_INT32 3
#define ECI_DT_UINT8 4
#define ECI_DT_UINT16 5
#define ECI_DT_UINT32 6
#define ECI_DT_FLOAT 7
#define ECI_DT_DOUBLE 8
#define ECI_DT_STRING 9
#define ECI_DT_DATE 11
#define ECI_DT_TIME 12
#define ECI_DT_TIMESTAMP 13
#define ECI_DT_INT64 16
#define ECI_DT_UINT64 17
#define ECI_DT_BINARY 21
#define ECI_DT_NANO 22
#define ECI_DT_BOOL 23

/* Origin of a descriptor. */
#define ECI_DTPAR_UNSET 0
#define ECI_DTPAR_PARAM 1   /* set by a column parameter string */
#define ECI_DTPAR_DERIVED 2 /* derived by the column parser from another key */
#define ECI_DTPAR_WINDOW 3  /* adopted from a window definition */

/* The 8-byte type descriptor, stored inside column records and window
 * definitions.
 *
 *   OFFSET  SIZE  FIELD
 *        0     2  total size: element size x element count, 0 for string
 *                 and binary (variable size)
 *        2     2  element size
 *        4     2  element count, 1 for scalars
 *        6     1  type code (ECI_DT_)
 *        7     1  origin (ECI_DTPAR_)
 *
 * Every field fits its width: a name whose count or total would not fit
 * 16 bits is refused rather than wrapped. */
typedef struct ecidtpar {
    uint16_t tsize;
    uint16_t esize;
    uint16_t ecount;
    uint8_t type;
    uint8_t origin;
} ecidtpar_t;

/* Longest text eci_rt_ut_get_dtname writes, terminator included
 * ("timestamp[65535]" and room to spare). */
#define ECI_DTNAME_MAX 32
/* Longest type name with an array suffix that the parser reads. */
#define ECI_DTNAME_PARSE_MAX 63

/* Parses a type name into dt (zeroed first); 0, or -1 with 182108. */
int eci_rt_ut_get_coldtpar(const char *name, ecidtpar_t *dt);
/* Writes the code's name, with "[n]" when the count is above 1, into buf
 * (at least ECI_DTNAME_MAX bytes); 0, or -1 with 182108 for a code that has
 * no name. */
int eci_rt_ut_get_dtname(const ecidtpar_t *dt, char *buf);

/* Conversions of one element. Each returns 0, or -1 with 147008 (the value
 * is shorter than the code's element, or the target element does not fit
 * in size) or 147009 (a code other than 1 to 8, 16, 17 and 23). */
int eci_rt_ut_cnvt_to_double(const void *val, int32_t size, int code, double *out);
int eci_rt_ut_cnvt_to_float(const void *val, int32_t size, int code, float *out);
int eci_rt_ut_cnvt_to_i64(const void *val, int32_t size, int code, int64_t *out);
int eci_rt_ut_cnvt_to_ui64(const void *val, int32_t size, int code, uint64_t *out);
int eci_rt_ut_cnvt_from_i64(int64_t val, int code, void *out, int32_t size);
int eci_rt_ut_cnvt_from_ui64(uint64_t val, int code, void *out, int32_t size);
int eci_rt_ut_cnvt_from_double(int code, void *out, int32_t size, double val);
int eci_rt_ut_cnvt_from_float(int code, void *out, int32_t size, float val);

/* The truncations the conversions share, for other engine code that must
 * give the same answers (the expression language's ABS, for one):
 * toward zero, NaN and values outside the target's range giving the
 * target's minimum; the unsigned one takes values of 2^63 and above as
 * (v - 2^63) truncated plus 2^63, wrapping like the integer arithmetic. */
int32_t eci_rt_ut_dbl_to_i32(double v);
int64_t eci_rt_ut_dbl_to_i64(double v);
uint64_t eci_rt_ut_dbl_to_ui64(double v);

#ifdef __cplusplus
}
#endif

#endif /* ECI_RTUT_H */

/*
 * eci_csproto.h - the lines of the engine service protocol: request lines,
 * reply lines and the greeting, the common command table, and the session
 * results with their standard replies.
 *
 * Request line (client to server), at least 6 and at most 1024 bytes with
 * its CR LF:
 *
 *   NAME[ arg[ arg...]]\r\n      NAME exactly four characters, matched
 *                                case-sensitively; arguments separated by
 *                                runs of blanks or tabs, at most 10
 *
 * followed by one data frame (eci_csdbuf.h) when the command's table entry
 * names a data-size argument.
 *
 * Reply line (server to client), fields separated by single blanks:
 *
 *   STATUS CODE COUNT SIZE[ MESSAGE]\r\n
 *
 *   STATUS   "*OK" on success, "-NG" on failure
 *   CODE     decimal reply code, 200 for success
 *   COUNT    decimal, its meaning belongs to the command
 *   SIZE     decimal count of data bytes after the line, 0 for none
 *   MESSAGE  optional free text, blanks allowed; a line with a message is
 *            at most 1022 bytes with its CR LF
 *
 * Greeting, the first reply on every connection: "*OK 200 0 41" with the
 * message "<service> <major>.<minor>.<patch> (7.3.1)", then a 41-byte frame
 * of type 1 holding the 32-character nonce and a NUL.
 */
#ifndef ECI_CSPROTO_H
#define ECI_CSPROTO_H

#include <stdint.h>

#include "eci_csdbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Commands ------------------------------------------------------------- */

/* One row of a command table; the services' tables have the same form. */
typedef struct ecicscmd {
    const char *name;  /* four characters */
    int32_t code;
    uint8_t tokens;    /* tokens including the command */
    uint8_t size_arg;  /* 1-based position of the data-size argument, 0 none */
} ecicscmd_t;

#define ECI_CCS_CMD_AUTH 1
#define ECI_CCS_CMD_QUIT 2
#define ECI_CCS_CMD_COUNT 2

/* "AUTH" and "QUIT", looked up before the service's own table. */
extern const ecicscmd_t g_ccs_cmd[ECI_CCS_CMD_COUNT];

/* ---- Session results --------------------------------------------------------- */

/* How a server session ends an exchange. 0 and 11 continue the session,
 * every other result ends it. */
#define ECI_SVRES_NORMAL 0
#define ECI_SVRES_INTERRUPT 1
#define ECI_SVRES_QUIT 2
#define ECI_SVRES_COMM 3
#define ECI_SVRES_INTERNAL 4
#define ECI_SVRES_REQ_TIMEOUT 5
#define ECI_SVRES_BROKEN 6
#define ECI_SVRES_BAD_REQUEST 7
#define ECI_SVRES_PROTOCOL 8
#define ECI_SVRES_UNAUTHORIZED 9
#define ECI_SVRES_BUSY 10
#define ECI_SVRES_PENDING 11
#define ECI_SVRES_FORMAT 12
#define ECI_SVRES_RECV_TIMEOUT 13
#define ECI_SVRES_SEND_TIMEOUT 14
#define ECI_SVRES_DBI 15
#define ECI_SVRES_IND_BASE 1000
#define ECI_SVRES_DB_NOT_FOUND 1001
#define ECI_SVRES_COL_NOT_FOUND 1002
#define ECI_SVRES_DB_OPERATION 1003
#define ECI_SVRES_DB_CHECK 1004
#define ECI_SVRES_COL_CHECK 1005
#define ECI_SVRES_DDEF_FORMAT 1006
#define ECI_SVRES_DDEF_NOT_FOUND 1007
#define ECI_SVRES_LAST_KEY 1008

#define ECI_SV_MSG_COUNT 16
#define ECI_IND_MSG_COUNT 9
#define ECI_IND_CCSRET_COUNT 5

/* Texts of results 0 to 15 and 1000 to 1008 (1000 is empty). */
extern const char *const g_sv_msg[ECI_SV_MSG_COUNT];
extern const char *const g_ind_msg[ECI_IND_MSG_COUNT];

/* The services' results 1001 to 1005 and the reply code each one sends. */
typedef struct ecicsindret {
    int32_t result;
    int32_t code;
} ecicsindret_t;
extern const ecicsindret_t g_ind_ccsret[ECI_IND_CCSRET_COUNT];

/* The text of a result; the empty text for one outside the tables. */
const char *eci_sv_comm_message(int result);
/* The standard reply of a result: 1 with *ok (1 "*OK", 0 "-NG") and *code
 * filled, or 0 when the result sends no reply. Every standard reply has
 * size 0; its message is the result's text (7 and 8 add the detail). */
int eci_sv_comm_reply(int result, int *ok, int *code);

/* ---- Reply lines ------------------------------------------------------------- */

#define ECI_CS_LINE_MAX 1024   /* a request line, CR LF included */
#define ECI_CS_RES_LINE_MAX 1022 /* a reply line with a message, CR LF included */
#define ECI_CS_MSG_SIZE 1024   /* a read reply's message with its NUL */

#define ECI_CS_E_RES_ARGS 92101   /* output missing or under 1024 bytes */
#define ECI_CS_E_RES_LONG 92104   /* reply line too long */
#define ECI_CS_E_RES_FORMAT 400201 /* a received reply line is refused */

/* Writes the reply line "STATUS CODE COUNT SIZE[ MESSAGE]\r\n" into out
 * (at least 1024 bytes; a message makes a line only when it is not empty)
 * and returns its length with the CR LF, or -1. */
int eci_sv_ccs_set_res(int ok, int code, int count, int size, const char *msg, char *out,
                       int outsize);

/* A reply line as read. */
typedef struct ecicsrline {
    int32_t ok;       /* 1 when the status begins with "*OK" */
    int32_t code;
    int32_t count;
    int32_t size;     /* 0 or more */
    char msg[ECI_CS_MSG_SIZE]; /* the rest of the line, cut to 1023 characters */
} ecicsrline_t;

/* Reads the reply line at the start of the len received bytes: the bytes
 * taken (line and CR LF), 0 when no CR LF has arrived yet, or -1 with
 * 400201 for an empty line, fewer than four fields, a number field that is
 * not decimal, or a negative size. Numbers beyond 32 bits count as the
 * largest (smallest) 32-bit value, never wrap. */
int eci_cs_res_parse(const char *buf, int len, ecicsrline_t *out);

/* ---- Request lines ----------------------------------------------------------- */

#define ECI_CS_REQ_ARGS_MAX 10

/* A request line as parsed. */
typedef struct ecicsreqln {
    char line[ECI_CS_LINE_MAX];   /* copy of the line; the name is cut off by a NUL */
    int32_t argc;
    char *argv[ECI_CS_REQ_ARGS_MAX]; /* into line */
    int32_t code;                 /* the command's code */
    const ecicscmd_t *cmd;        /* its table row */
    int32_t taken;                /* bytes of the line with its end; data follows */
} ecicsreqln_t;

/* Parses the request line at the start of the len received bytes against
 * g_ccs_cmd and then the service's table (cmds, count rows). 0 when parsed;
 * ECI_SVRES_PENDING when the line has not ended yet (no CR or LF, or a CR
 * as the last byte) and may still be short enough; ECI_SVRES_BAD_REQUEST
 * with the reason in detail. A line ends at its first CR LF; a bare LF, or
 * a CR before anything but an LF, is refused ("CR+LF not found"), and so is
 * a line of 1024 bytes without its end. The argument count is not checked against the
 * table here (the login state decides the order of the checks), except that
 * more than 10 arguments are refused. */
int eci_cs_req_parse(const char *buf, int len, const ecicscmd_t *cmds, int count,
                     ecicsreqln_t *out, char *detail, int detail_size);

/* ---- Greeting ---------------------------------------------------------------- */

#define ECI_CS_NONCE_LEN 32
#define ECI_CS_NONCE_SIZE 33   /* with its NUL */
#define ECI_CS_GREET_DATA 41   /* the greeting's frame */
#define ECI_CS_ENGINE_MAJOR 7
#define ECI_CS_ENGINE_MINOR 3
#define ECI_CS_ENGINE_PATCH 1

#define ECI_CS_E_GREETING 400202

/* Builds the whole greeting of a service (reply line and its type-1 frame)
 * in a server buffer: nonce must be the 32 characters of a fresh nonce. */
int eci_cs_greet_build(ecicsdbuf_t *buf, const char *name, int major, int minor, int patch,
                       const char *nonce);
/* Unpacks the nonce from a received greeting frame (the buffer holds the
 * frame) into nonce (at least 33 bytes): the payload must be exactly 32
 * characters of the nonce alphabet and a NUL, else 400202. */
int eci_cs_greet_nonce(ecicsdbuf_t *buf, char *nonce, int size);

#ifdef __cplusplus
}
#endif

#endif /* ECI_CSPROTO_H */

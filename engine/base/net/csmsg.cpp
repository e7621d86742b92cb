/*
 * The common command table and the session results: each result's text
 * and the standard reply it sends.
 *
 *   result  text                               reply
 *   0       "Normal."                          none, the session goes on
 *   1       "Interrput terminate."             none, the server is stopping
 *   2       "Accepted QUIT request. ..."       *OK 200
 *   3       "Communication error."             none
 *   4       "Internal server error."           -NG 500
 *   5       "Request timeout."                 -NG 408
 *   6       "Connection broken."               none
 *   7       "Bad request."                     -NG 400, text + " " + detail
 *   8       "Protocol error."                  -NG 412, text + " " + detail
 *   9       "Unauthorized."                    -NG 401
 *   10      "Server too busy."                 -NG 503 (sent by the listener)
 *   11      ""                                 none, request data still arriving
 *   12      "Invalid format data."             none
 *   13      "Recive timeout."                  -NG 601
 *   14      "Send timeout."                    -NG 602
 *   15      "Internal server error.(dbi)"      -NG 500, count = engine error code
 *   1001-1005 (services)                       -NG g_ind_ccsret
 *   1006-1008 (services)                       none
 */
#include "eci_csproto.h"

extern "C" {

const ecicscmd_t g_ccs_cmd[ECI_CCS_CMD_COUNT] = {
    {"AUTH", ECI_CCS_CMD_AUTH, 4, 0},
    {"QUIT", ECI_CCS_CMD_QUIT, 1, 0},
};

const char *const g_sv_msg[ECI_SV_MSG_COUNT] = {
    "Normal.",
    "Interrput terminate.",
    "Accepted QUIT request. Disconnect.",
    "Communication error.",
    "Internal server error.",
    "Request timeout.",
    "Connection broken.",
    "Bad request.",
    "Protocol error.",
    "Unauthorized.",
    "Server too busy.",
    "",
    "Invalid format data.",
    "Recive timeout.",
    "Send timeout.",
    "Internal server error.(dbi)",
};

const char *const g_ind_msg[ECI_IND_MSG_COUNT] = {
    "",
    "Database is not found.",
    "Column is not found.",
    "Database operation error.",
    "Database check error.",
    "Column check error.",
    "DDEF data format error.",
    "DDEF not found.",
    "Last key not found.",
};

const ecicsindret_t g_ind_ccsret[ECI_IND_CCSRET_COUNT] = {
    {ECI_SVRES_DB_NOT_FOUND, 571}, {ECI_SVRES_COL_NOT_FOUND, 572}, {ECI_SVRES_DB_OPERATION, 581},
    {ECI_SVRES_DB_CHECK, 573},     {ECI_SVRES_COL_CHECK, 574},
};

const char *eci_sv_comm_message(int result) {
  if (result >= 0 && result < ECI_SV_MSG_COUNT) return g_sv_msg[result];
  if (result >= ECI_SVRES_IND_BASE && result < ECI_SVRES_IND_BASE + ECI_IND_MSG_COUNT)
    return g_ind_msg[result - ECI_SVRES_IND_BASE];
  return "";
}

int eci_sv_comm_reply(int result, int *ok, int *code) {
  static const struct {
    int32_t result, ok, code;
  } kStandard[] = {
      {ECI_SVRES_QUIT, 1, 200},         {ECI_SVRES_INTERNAL, 0, 500},
      {ECI_SVRES_REQ_TIMEOUT, 0, 408},  {ECI_SVRES_BAD_REQUEST, 0, 400},
      {ECI_SVRES_PROTOCOL, 0, 412},     {ECI_SVRES_UNAUTHORIZED, 0, 401},
      {ECI_SVRES_BUSY, 0, 503},         {ECI_SVRES_RECV_TIMEOUT, 0, 601},
      {ECI_SVRES_SEND_TIMEOUT, 0, 602}, {ECI_SVRES_DBI, 0, 500},
  };
  int o = 0, c = 0;
  bool found = false;
  for (const auto &s : kStandard)
    if (s.result == result) {
      o = s.ok;
      c = s.code;
      found = true;
    }
  for (const auto &r : g_ind_ccsret)
    if (r.result == result) {
      c = r.code;
      found = true;
    }
  if (!found) return 0;
  if (ok != nullptr) *ok = o;
  if (code != nullptr) *code = c;
  return 1;
}

}  // extern "C"

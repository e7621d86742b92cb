/*
 * par_debug.cpp - the workspace parameter record printed for diagnosis.
 *
 * The section and label texts are read by people and scripts that compare
 * dumps across versions, misspellings included; keep them as they are.
 */
#include <stdio.h>

#include "eci_code.h"
#include "eci_dbg.h"
#include "eci_wkspar.h"

/* One line at pos; with no buffer the line goes to standard output. */
#define PRN(...) pos = eci_dbg_println(pos, pos != nullptr ? (int)(end - pos) : 0, __VA_ARGS__)

namespace {

// Prints a parameter record as labelled lines, one value to a line, grouped under section
// headings. eci_par_debug keeps a running position: each PRN passes it on with the room left
// before the end of the buffer and takes the returned position as the start of the next line, so
// the order of the statements is the order of the dump. str turns an absent text into an empty
// one, because a null pointer given to %s is undefined behaviour.
const char *str(const char *s) { return s != nullptr ? s : ""; }

}  // namespace

// Returns the position left by the last line, so a caller can go on writing from there. A null
// record gives back buf as it came, with not even the title written.
extern "C" char *eci_par_debug(const eciwkspar_t *par, const char *title, char *buf, int size)
{
    char *pos = buf;
    // A negative size counts as 0, which keeps end from lying before buf. With a size of 200 and
    // 60 bytes written, PRN passes on 140.
    char *end = buf != nullptr ? buf + (size > 0 ? size : 0) : nullptr;
    if (par == nullptr) return pos;
    if (title != nullptr) PRN("%s", title);

    const eciiopar_t *io = &par->io;
    PRN("%s", " -- io paramater -- ");
    PRN("  use type        : %d", io->ip_utype);
    PRN("  storage type    : %d", io->ip_stype);
    PRN("  manage type     : %d", io->ip_mtype);
    PRN("  path            : %s", str(io->ip_path));
    // Shown in octal with a leading 0, the way modes are usually written: a stored 420 prints as
    // 0644.
    PRN("  mode            : 0%o", (unsigned)io->ip_mode);
    // Printed in decimal although the OPT key is read in octal, so an OPT of 10 appears here as 8.
    PRN("  option          : %d", io->ip_option);
    PRN("  block size      : %d", io->ip_blksz);
    PRN("  hd no           : %d", io->ip_devno);
    PRN("  sector size     : %d", io->ip_secsz);
    PRN("  start sector    : %lld", (long long)io->ip_startsec);
    // The line appears only when a start sector is set. The second test also keeps the division
    // from having a zero divisor; a block of 8192 with sectors of 512 prints 16.
    if (io->ip_startsec > 0 && io->ip_secsz > 0) PRN("  blsz / scsz     : %d", io->ip_blksz / io->ip_secsz);

    PRN("%s", " -- block manager paramater --");
    PRN("  driver no       : %d", par->wp_drvno);
    PRN("  name            : %s", str(par->wp_name));
    // The size texts are what the string gave. The parser stores only these, so the block counts
    // printed below them are still 0 in a freshly parsed record.
    PRN("  size  dat (str) : %s", str(par->wp_size_dat_str));
    PRN("  size  trn (str) : %s", str(par->wp_size_trn_str));
    PRN("  size  dat       : %ld", (long)par->wp_size_dat);
    PRN("  size  trn       : %ld", (long)par->wp_size_trn);
    PRN("  check ignore    : %d", par->wp_chk_ignore);

    PRN("%s", " -- file suffix --");
    PRN("  suffix dat      : %s", str(par->wp_sfx_dat));
    PRN("  suffix trn      : %s", str(par->wp_sfx_trn));
    PRN("  suffix tmp      : %s", str(par->wp_sfx_tmp));
    PRN("  suffix wal      : %s", str(par->wp_sfx_wal));
    PRN("  suffix map      : %s", str(par->wp_sfx_map));

    PRN("%s", " -- cache manager paramater --");
    PRN("  cache rety      : %d", par->wp_cache_rtc);
    PRN("  cache sleep     : %d", par->wp_cache_rts);
    PRN("  cache max dat   : %d", par->wp_cache_max_dat);
    PRN("  cache max trn   : %d", par->wp_cache_max_trn);
    PRN("  cache hash dat  : %d", par->wp_hash_dat);
    PRN("  cache hash trn  : %d", par->wp_hash_trn);
    PRN("  cache prot wr   : %d", par->wp_prot_wr_ovfl);

    PRN("%s", " -- btree paramater --");
    PRN("  btree split rati: %d", par->wp_bt_split_ratio);
    PRN("  btree split ovfl: %d", par->wp_bt_split_ovfl);

    PRN("%s", " -- transaction manager paramater --");
    PRN("  hash            : %d", par->wp_tran_hash);
    PRN("  check crc       : %d", par->wp_chk_crc);
    PRN("  wal             : %d", par->wp_wal);
    PRN("  check previos   : %d", par->wp_chk_prev);
    PRN("  check size      : %d", par->wp_chk_size);
    PRN("  sync            : %d", par->wp_tran_sync);
    PRN("  tran dir        : %s", str(par->wp_tran_dir));

    PRN("%s", " -- database manager paramater --");
    PRN("  lock retry      : %d", par->wp_lock_retry);
    PRN("  lock sleep      : %d", par->wp_lock_sleep);
    int lang = par->wp_lang;
    // The range test comes before the table access, so a language number outside the table prints
    // as empty text.
    PRN("  language        : %s", lang >= 0 && lang < ECILANG_COUNT ? eci_g_lang_name[lang] : "");

    PRN("%s", " -- overflow chunk data paramater --");
    PRN("  orl cblk cnt    : %d", par->wp_orl_cblk_cnt);
    // Tells a count given in the string (1) from one taken from the settings (0), even when both
    // are the same number.
    PRN("  orl cblk is set : %d", par->wp_orl_cblk_given);

    PRN("%s", " -- ftio index paramater --");
    PRN("  ftio mastter    : %d", par->wp_ftio_master);
    PRN("  ftio ngram      : %d", par->wp_ftio_ngram);
    PRN("  ftio ovfl       : %d", par->wp_ftio_ovfl);

    PRN("%s", " -- zorder index paramater -- ");
    PRN("  zorder mastter  : %d", par->wp_zorder_master);
    PRN("  zorder ovfl     : %d", par->wp_zorder_ovfl);

    PRN("%s", " -- begin wait paramater -- ");
    PRN("  begin retry     : %d", par->wp_begin_retry);
    PRN("  begin sleep     : %d", par->wp_begin_sleep);

    PRN("%s", " -- information paramater -- ");
    PRN("  endian          : %d", par->wp_endian);
    PRN("  format          : %d", par->wp_format);

    PRN("%s", " -- dbkey -- ");
    PRN("  dbkey           : %s", str(par->wp_dbkey));
    PRN("%s", " -- dbmap -- ");
    PRN("  dbmap           : %s", str(par->wp_dbmap));
    PRN("%s", " -- replication -- ");
    // Printed as the bare number of wp_rep, without a name.
    PRN("  db type         : %d", par->wp_rep);
    return pos;
}

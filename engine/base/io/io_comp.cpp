/*
 * io_comp.cpp - compressed block transfer: one block of the file's block
 * size, compressed with LZ4, stored at a byte offset the caller chooses.
 *
 * Stored form at the caller's offset:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *   0       n     raw LZ4 block of one uncompressed block (block size
 *                 bytes); n is returned by eci_io_write_comp
 *
 * Nothing else is written: no length, checksum or header. The caller keeps
 * the offset and n, and hands n back to eci_io_read_uncomp. Since n comes
 * from the caller's own records, which may be damaged, it is bounded by
 * LZ4_compressBound(block size) before anything is read or allocated, and
 * a block that does not decompress to exactly one block size is refused.
 * Incompressible data makes n exceed the block size; such a block is read
 * through a temporary buffer of n bytes.
 */
#include <errno.h>
#include <lz4.h>
#include <string.h>

#include "eci_dcomp.h"
#include "eci_error.h"
#include "eci_io.h"
#include "eci_mem.h"
#include "io_int.h"

namespace {

bool check_file(const eciio_t *io, const void *buf, const eciiores_t *res,
                const eciiodrv_t **d) {
  if (io == nullptr || buf == nullptr || res == nullptr || io->io_par == nullptr ||
      io->io_par->ip_blksz <= 0) {
    eci_io_int_badarg("file, buffer or resource");
    return false;
  }
  *d = eci_io_int_drv(io->io_drv);
  return *d != nullptr;
}

}  // namespace

extern "C" int eci_io_write_comp(eciio_t *io, int64_t off, const void *data, int32_t *outlen,
                                 eciiores_t *res) {
  const eciiodrv_t *d;
  if (!check_file(io, data, res, &d)) return -1;
  if (outlen == nullptr || off < 0) {
    eci_io_int_badarg("length out or offset");
    return -1;
  }
  EciIoResGuard guard(res);
  char *comp;
  int complen;
  if (eci_dcomp_compress(res->ir_dcomp, data, io->io_par->ip_blksz, &comp, &complen) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_COMPRESS, 0, "[IO] Failed to compress block. ", nullptr, 0);
    return -1;
  }
  errno = 0;
  int64_t n = d->write(io->io_fd, comp, complen, off);
  if (n != complen) {
    eci_error_set(nullptr, 0, ECI_IO_E_WRITE, 0,
                  "[IO] Failed to write compressed block.(off:%lld len:%d written:%lld) ", nullptr,
                  0, (long long)off, complen, (long long)n);
    return -1;
  }
  *outlen = complen;
  return 0;
}

extern "C" int eci_io_read_uncomp(eciio_t *io, int64_t off, void *buf, int32_t complen,
                                  eciiores_t *res) {
  const eciiodrv_t *d;
  if (!check_file(io, buf, res, &d)) return -1;
  int32_t bs = io->io_par->ip_blksz;
  if (off < 0 || complen <= 0 || complen > LZ4_compressBound(bs)) {
    eci_error_set(nullptr, 0, ECI_IO_E_ARG, 0,
                  "[IO] invalid compressed block.(off:%lld len:%d block size:%d)", nullptr, 0,
                  (long long)off, (int)complen, (int)bs);
    return -1;
  }
  EciIoResGuard guard(res);
  char *src = (char *)buf;
  char *tmp = nullptr;
  if (complen > bs) {
    tmp = (char *)eci_g_memdrv.mem_malloc((uint64_t)complen);
    if (tmp == nullptr) {
      eci_error_set(nullptr, 0, ECI_IO_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr, 0,
                    (int)complen);
      return -1;
    }
    src = tmp;
  }
  int rc = -1;
  errno = 0;
  int64_t n = d->read(io->io_fd, src, complen, off);
  char *out = nullptr;
  int outlen = 0;
  if (n != complen) {
    eci_error_set(nullptr, 0, ECI_IO_E_READ, 0,
                  "[IO] Failed to read compressed block.(off:%lld len:%d read:%lld) ", nullptr, 0,
                  (long long)off, (int)complen, (long long)n);
  } else if (eci_dcomp_uncompress(res->ir_dcomp, src, complen, bs, &out, &outlen) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_UNCOMPRESS, 0,
                  "[IO] Failed to uncompress block.(off:%lld len:%d) ", nullptr, 0,
                  (long long)off, (int)complen);
  } else if (outlen != bs) {
    eci_error_set(nullptr, 0, ECI_IO_E_READ, 0,
                  "[IO] Compressed block holds %d bytes, not one block of %d.(off:%lld) ",
                  nullptr, 0, outlen, (int)bs, (long long)off);
  } else {
    memcpy(buf, out, (size_t)bs);
    rc = 0;
  }
  eci_g_memdrv.mem_free(tmp);
  return rc;
}

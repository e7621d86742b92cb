// The data-frame buffer: frames built and unpacked on both sides, with and
// without compression; damaged and oversized frames refused field by field
// before any large allocation; a line inserted in front; frames that
// arrive over a real connection in parts.
#include "eci_csdbuf.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "eci_csproto.h"
#include "error_test_util.h"
#include "memdrv_probe.h"
#include "net_test_util.h"
#include "scratch_dir.h"

namespace {

using Bytes = std::string;

/* Owns a buffer (and the compression context it refers to). */
struct Buf {
  ecidcomp_t *ctx = nullptr;
  ecicsdbuf_t *b = nullptr;
  // Without compression the context stays null and the buffer is made with none, which is how the
  // tests set up a side that can neither pack nor unpack.
  Buf(int side, bool compress) {
    if (compress) ctx = eci_dcomp_create();
    b = eci_cs_dbuf_alloc(side, ctx);
  }
  ~Buf() {
    // The buffer goes first because it still refers to the context.
    eci_cs_dbuf_free(b);
    eci_dcomp_dispose(ctx);
  }
  // A copy would free the same buffer and context a second time.
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;
  Bytes bytes() const { return Bytes(b->data, (size_t)b->len); }
  /* Holds frame as a received frame. */
  void receive(const Bytes &frame) {
    // A failed ASSERT leaves only this function, so the calling test runs on. The bytes are copied
    // in directly, past the append functions, so len has to be set by hand.
    ASSERT_EQ(eci_cs_dbuf_alloc_buf(b, (int)frame.size()), 0);
    memcpy(b->data, frame.data(), frame.size());
    b->len = (int32_t)frame.size();
  }
};

/* A frame as a client (or server) builds it. */
Bytes build(int side, const Bytes &payload, int type, bool compress) {
  // The context is present even for plain frames, so the compress argument alone decides whether
  // packing is tried. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  Buf out(side, true);
  EXPECT_EQ(eci_cs_dbuf_set_init(out.b), 0);
  EXPECT_EQ(eci_cs_dbuf_set_dat(out.b, payload.data(), (int)payload.size()), 0);
  EXPECT_EQ(eci_cs_dbuf_set_end(out.b, type, compress), 0);
  return out.bytes();
}

// Reads a big-endian number; the bytes from at to at + 3 must exist. Each goes through unsigned
// char first, since plain char may be signed and a byte such as 0xf0 would then spread ones over
// the higher bits. 00 00 00 0b gives 11.
uint32_t be32(const Bytes &f, size_t at) {
  return (uint32_t)(unsigned char)f[at] << 24 | (uint32_t)(unsigned char)f[at + 1] << 16 |
         (uint32_t)(unsigned char)f[at + 2] << 8 | (unsigned char)f[at + 3];
}

// Overwrites four existing bytes, highest first, without lengthening the frame: 0xfffffff0 is
// stored as ff ff ff f0.
void set_be32(Bytes &f, size_t at, uint32_t v) {
  f[at] = (char)(v >> 24);
  f[at + 1] = (char)(v >> 16);
  f[at + 2] = (char)(v >> 8);
  f[at + 3] = (char)v;
}

class Dbuf : public ScratchTest<> {};

TEST_F(Dbuf, PlainFrameRoundTrip) {
  Bytes payload = "hello frame";
  Bytes f = build(ECI_CS_SIDE_CLIENT, payload, ECI_CS_TYPE_DBSV, false);
  ASSERT_EQ(f.size(), 8 + payload.size());
  // Byte 0 is 7 for a frame from a client and 6 for one from a server, byte 1 is the type, byte 2
  // the compression flag. The explicit length 4 is needed because the literal holds zero bytes and
  // would otherwise end after two.
  EXPECT_EQ(f.substr(0, 4), Bytes("\x07\x03\x00\x00", 4));
  EXPECT_EQ(be32(f, 4), payload.size());

  Buf in(ECI_CS_SIDE_SERVER, false);
  in.receive(f);
  ecicsdget_t got;
  ASSERT_EQ(eci_cs_dbuf_get(in.b, ECI_CS_TYPE_DBSV, &got), 0) << eci_error_last_msg();
  EXPECT_EQ(got.type, ECI_CS_TYPE_DBSV);
  EXPECT_EQ(Bytes(got.data, (size_t)got.len), payload);
}

TEST_F(Dbuf, CompressionOnlyWhenItSaves) {
  // 100 bytes of one character shrink: flag set, bytes 8..11 hold 100 and
  // the length counts the block plus 4.
  Bytes f = build(ECI_CS_SIDE_SERVER, Bytes(100, 'a'), ECI_CS_TYPE_KVS, true);
  EXPECT_EQ(f[0], 6);
  EXPECT_NE(f[2], 0);
  EXPECT_EQ(be32(f, 8), 100u);
  EXPECT_EQ(be32(f, 4), f.size() - 8);
  EXPECT_LT(f.size(), 100u);
  Buf in(ECI_CS_SIDE_CLIENT, true);
  in.receive(f);
  ecicsdget_t got;
  ASSERT_EQ(eci_cs_dbuf_get(in.b, ECI_CS_TYPE_KVS, &got), 0) << eci_error_last_msg();
  EXPECT_EQ(Bytes(got.data, (size_t)got.len), Bytes(100, 'a'));

  // 3 bytes cannot shrink: sent as they are, flag 0.
  Bytes small = build(ECI_CS_SIDE_SERVER, "\x91\x22\xf3", ECI_CS_TYPE_KVS, true);
  EXPECT_EQ(small.size(), 11u);
  EXPECT_EQ(small[2], 0);
  EXPECT_EQ(small.substr(8), "\x91\x22\xf3");

  // Without a context the flag is dropped.
  Buf plain(ECI_CS_SIDE_CLIENT, false);
  ASSERT_EQ(eci_cs_dbuf_set_init(plain.b), 0);
  ASSERT_EQ(eci_cs_dbuf_set_dat(plain.b, Bytes(100, 'a').data(), 100), 0);
  ASSERT_EQ(eci_cs_dbuf_set_end(plain.b, 1, 1), 0);
  EXPECT_EQ(plain.b->len, 108);
  EXPECT_EQ(plain.b->data[2], 0);
}

TEST_F(Dbuf, EmptyPayloadWithCompressionFails) {
  Buf out(ECI_CS_SIDE_CLIENT, true);
  ASSERT_EQ(eci_cs_dbuf_set_init(out.b), 0);
  // Having nothing to pack is an error here, not a fall back to a plain frame as with a payload
  // that merely fails to shrink.
  EXPECT_EQ(eci_cs_dbuf_set_end(out.b, 1, 1), -1);
  EXPECT_NE(last_code(), 0);
  // Uncompressed, an empty payload is a valid frame.
  EXPECT_EQ(eci_cs_dbuf_set_end(out.b, 1, 0), 0);
  // The refused attempt left the buffer usable: without another set_init the second call yields a
  // bare header with length 0.
  EXPECT_EQ(out.bytes(), Bytes("\x07\x01\x00\x00\x00\x00\x00\x00", 8));
}

TEST_F(Dbuf, FinishWithoutInitIsRefused) {
  Buf out(ECI_CS_SIDE_CLIENT, false);
  EXPECT_EQ(eci_cs_dbuf_set_end(out.b, 1, 0), -1);
  EXPECT_EQ(last_code(), ECI_CS_E_NOT_SET);
  EXPECT_EQ(eci_cs_dbuf_set_end(nullptr, 1, 0), -1);
  EXPECT_EQ(last_code(), ECI_CS_E_NOT_SET);
}

TEST_F(Dbuf, GrowthKeepsContentsAndLineGoesInFront) {
  Buf out(ECI_CS_SIDE_CLIENT, false);
  ASSERT_EQ(eci_cs_dbuf_set_init(out.b), 0);
  EXPECT_EQ(out.b->size, 1024);
  Bytes payload;
  // Ten entries of 2 bytes, ninety of 3 and two hundred of 4 make 1090 bytes. With the header that
  // is 1098, so the first area of 1024 has to grow while the parts are being added.
  for (int i = 0; i < 300; ++i) payload += "0123456789"[i % 10] + std::to_string(i);
  for (size_t at = 0; at < payload.size(); at += 7) {
    Bytes part = payload.substr(at, 7);
    ASSERT_EQ(eci_cs_dbuf_set_dat(out.b, part.data(), (int)part.size()), 0);
  }
  ASSERT_EQ(eci_cs_dbuf_set_end(out.b, 3, 0), 0);
  EXPECT_EQ(out.b->size % 1024, 0);
  EXPECT_GT(out.b->size, out.b->len);
  Bytes frame = out.bytes();
  EXPECT_EQ(frame.substr(8), payload);

  // The line announces the size of the frame alone, here 1098, so it is taken before the insertion
  // makes the buffer longer.
  Bytes line = "DINS db 1 " + std::to_string(frame.size()) + "\r\n";
  ASSERT_EQ(eci_cs_dbuf_ins_dat(out.b, 0, line.data(), (int)line.size()), 0);
  EXPECT_EQ(out.bytes(), line + frame);
  EXPECT_EQ(eci_cs_dbuf_ins_dat(out.b, out.b->len + 1, "x", 1), -1);
  EXPECT_EQ(last_code(), ECI_CS_E_NOT_SET);

  // A request without data: the line alone, into a buffer without an area.
  Buf bare(ECI_CS_SIDE_CLIENT, false);
  ASSERT_EQ(eci_cs_dbuf_ins_dat(bare.b, 0, "QUIT\r\n", 6), 0);
  EXPECT_EQ(bare.bytes(), "QUIT\r\n");

  eci_cs_dbuf_clear(out.b);
  EXPECT_EQ(out.b->len, 0);
  EXPECT_EQ(out.b->mark, 0);
}

TEST_F(Dbuf, AllocBufSizes) {
  Buf in(ECI_CS_SIDE_CLIENT, false);
  // The capacity is the next multiple of 1024 strictly above the request: 2048 gives 3072, 3071
  // still fits in that, and 3072 needs 4096.
  ASSERT_EQ(eci_cs_dbuf_alloc_buf(in.b, 2048), 0);
  EXPECT_EQ(in.b->size, 3072);
  char *area = in.b->data;
  ASSERT_EQ(eci_cs_dbuf_alloc_buf(in.b, 3071), 0);
  EXPECT_EQ(in.b->data, area);  // larger capacity: kept
  ASSERT_EQ(eci_cs_dbuf_alloc_buf(in.b, 3072), 0);
  EXPECT_EQ(in.b->size, 4096);

  // Created after the successful calls, so that it counts only what the refused sizes do.
  MemdrvProbe probe;
  // INT32_MAX - 1023 is itself a multiple of 1024, so rounding it up gives 2147483648, one more
  // than an int32 holds. It is the smallest request that fails this way.
  for (int size : {-1, INT32_MAX, INT32_MAX - 1023}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(eci_cs_dbuf_alloc_buf(in.b, size), -1);
    EXPECT_EQ(last_code(), ECI_CS_E_NOT_SET);
  }
  EXPECT_EQ(probe.calls(), 0);
}

TEST_F(Dbuf, DirectionMarkDecidesTheReceiver) {
  Bytes from_client = build(ECI_CS_SIDE_CLIENT, "x", 1, false);
  ecicsdget_t got;
  Buf server(ECI_CS_SIDE_SERVER, false);
  server.receive(from_client);
  EXPECT_EQ(eci_cs_dbuf_get(server.b, 1, &got), 0);
  Buf client(ECI_CS_SIDE_CLIENT, false);
  // The same bytes the server took are refused here: a client accepts only frames marked as coming
  // from a server.
  client.receive(from_client);
  EXPECT_EQ(eci_cs_dbuf_get(client.b, 1, &got), -1);
  EXPECT_EQ(last_code(), ECI_CS_E_FRAME);
}

/* One byte edit of a good frame, each refused with 400208. */
struct Damage {
  const char *name;
  bool compressed;  /* start from a compressed frame */
  bool context;     /* the receiver has a compression context */
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*edit)(Bytes &f);
  const char *text; /* start of the error text */
};

// The receiver is a client asking for type 7. 0xfffffff0 would be -16 as a signed number, yet must
// be reported as an ordinary mismatch. 0x7ffffff9 passes INT32_MAX once 8 is added, and 0x10000000
// claims 256 MiB from a block of under 100 bytes. 101 is plausible and shows up only against the
// 100 bytes really unpacked.
const Damage kDamages[] = {
    {"short", false, true, [](Bytes &f) { f.resize(7); }, "[CL] receive data is wrong. invalid data size"},
    {"magic", false, true, [](Bytes &f) { f[0] = 7; }, "[CL] receive data is wrong. invalid hdr magic [7]"},
    {"type", false, true, [](Bytes &f) { f[1] = 2; }, "[CL] receive data is wrong. invalid data type[2][7]"},
    {"length_short", false, true, [](Bytes &f) { f.pop_back(); }, "[CL] receive data is wrong. different data size"},
    {"length_huge", false, true, [](Bytes &f) { set_be32(f, 4, 0xfffffff0u); },
     "[CL] receive data is wrong. different data size"},
    {"flag_without_context", false, false, [](Bytes &f) { f[2] = 1; },
     "[CL] receive data is wrong. compressed data without context"},
    {"compressed_without_context", true, false, [](Bytes &) {},
     "[CL] receive data is wrong. compressed data without context"},
    {"compressed_under_13", true, true,
     [](Bytes &f) {
       // Length field and real size must agree (12 - 8 = 4), or the frame would be refused for its
       // data size before the block size is looked at.
       f.resize(12);
       set_be32(f, 4, 4);
     },
     "[CL] receive data is wrong. invalid compress data size"},
    {"declared_zero", true, true, [](Bytes &f) { set_be32(f, 8, 0); },
     "[CL] receive data is wrong. invalid uncompress data size"},
    {"declared_over_int32", true, true, [](Bytes &f) { set_be32(f, 8, 0x7ffffff9u); },
     "[CL] receive data is wrong. invalid uncompress data size"},
    {"declared_beyond_ratio", true, true, [](Bytes &f) { set_be32(f, 8, 0x10000000u); },
     "[CL] receive data is wrong. invalid uncompress data size"},
    {"declared_differs", true, true, [](Bytes &f) { set_be32(f, 8, 101); },
     "[CL] receive data is wrong. different uncompress data size[100][101]"},
};

TEST_F(Dbuf, DamagedFramesRefusedWithoutLargeAllocation) {
  const Bytes plain = build(ECI_CS_SIDE_SERVER, Bytes(100, 'q'), 7, false);
  const Bytes packed = build(ECI_CS_SIDE_SERVER, Bytes(100, 'q'), 7, true);
  ASSERT_NE(packed[2], 0);
  for (const Damage &d : kDamages) {
    SCOPED_TRACE(d.name);
    // Each case edits its own copy, so damage does not add up from row to row.
    Bytes f = d.compressed ? packed : plain;
    d.edit(f);
    Buf in(ECI_CS_SIDE_CLIENT, d.context);
    in.receive(f);
    // Starts after receive(), whose own allocation must not count towards the limit.
    MemdrvProbe probe;
    ecicsdget_t got;
    EXPECT_EQ(eci_cs_dbuf_get(in.b, 7, &got), -1);
    EXPECT_LE(probe.largest(), 4096u);
    EXPECT_TRUE(code_recorded(ECI_CS_E_FRAME));
    EXPECT_NE(std::string(eci_error_last_msg()).find(d.text), std::string::npos) << eci_error_last_msg();
    // Without this a later case could pass on the error left by an earlier one.
    eci_error_clear_all();
  }
}

TEST_F(Dbuf, CorruptBlockFailsInTheCodec) {
  Bytes f = build(ECI_CS_SIDE_SERVER, Bytes(200, 'z'), 7, true);
  ASSERT_NE(f[2], 0);
  // Bytes 8 to 11 hold the original size, so the packed block starts at 12. The header stays
  // intact and the failure has to come from unpacking.
  f[12] = (char)0xff;  // a token announcing more literals than the block holds
  Buf in(ECI_CS_SIDE_CLIENT, true);
  in.receive(f);
  ecicsdget_t got;
  EXPECT_EQ(eci_cs_dbuf_get(in.b, 7, &got), -1);
  EXPECT_NE(last_code(), 0);
}

TEST_F(Dbuf, ReplyAndFrameArrivingByteByByte) {
  nettest::TcpPair pair;
  ASSERT_TRUE(pair.ok());
  Buf out(ECI_CS_SIDE_SERVER, true);
  Bytes payload;
  for (int i = 0; i < 3000; ++i) payload += (char)('a' + i % 7);
  ASSERT_EQ(eci_cs_dbuf_set_init(out.b), 0);
  ASSERT_EQ(eci_cs_dbuf_set_dat(out.b, payload.data(), (int)payload.size()), 0);
  ASSERT_EQ(eci_cs_dbuf_set_end(out.b, 5, 1), 0);
  char line[1024];
  // The reply line carries the frame's size, so the frame must be finished first and the line put
  // in front afterwards.
  int n = eci_sv_ccs_set_res(1, 200, 2, out.b->len, "Replication log.", line, sizeof line);
  ASSERT_GT(n, 0);
  ASSERT_EQ(eci_cs_dbuf_ins_dat(out.b, 0, line, n), 0);
  Bytes wire = out.bytes();

  // The sender trickles; the reader parses the line once its CR LF is in,
  // then collects exactly the announced size.
  Buf in(ECI_CS_SIDE_CLIENT, true);
  Bytes received;
  ecicsrline_t res;
  int taken = 0;
  for (char c : wire) {
    ASSERT_TRUE(nettest::send_all(pair.server, Bytes(1, c)));
    ASSERT_TRUE(nettest::wait_ready(pair.client));
    char b[2];
    // Room for two bytes but exactly one expected, which shows that the reader really gets the
    // data one byte at a time.
    ASSERT_EQ(eci_socket_recv(pair.client, b, 2), 1);
    received += b[0];
    if (taken == 0) {
      // 0 means the line end is still missing, so the parse starts again from the first byte each
      // time. After the first positive result it is not called again, since what follows is frame
      // data.
      taken = eci_cs_res_parse(received.data(), (int)received.size(), &res);
      ASSERT_GE(taken, 0);
    }
  }
  ASSERT_GT(taken, 0);
  EXPECT_EQ(res.ok, 1);
  EXPECT_EQ(res.count, 2);
  EXPECT_STREQ(res.msg, "Replication log.");
  ASSERT_EQ((size_t)res.size, received.size() - (size_t)taken);
  // Only the part behind the line is handed over, because unpacking expects the header at byte 0.
  in.receive(received.substr((size_t)taken));
  ecicsdget_t got;
  ASSERT_EQ(eci_cs_dbuf_get(in.b, 5, &got), 0) << eci_error_last_msg();
  EXPECT_EQ(Bytes(got.data, (size_t)got.len), payload);
}

}  // namespace

// The key-value store's configuration: zezizi.ini sections turned into
// workspaces and tables (what is kept, what is dropped and why), tables
// compared with a stored workspace, the creation-string limit and the
// connect line of the engine log with its password masked.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kvssv_test_util.h"

namespace {

using kvst::KvsTest;

using KvsConf = KvsTest;

/* The kept workspaces as "name:bits" (list order), and their tables. */
std::string summary(ecikvssv_t *sv) {
  // Builds one entry per workspace by walking kw_next and, inside it, kt_next. Each entry ends in
  // a space, so a memory workspace m with one table b gives "m:1,b ", and an empty list gives "".
  std::string out;
  for (ecikvswks_t *kw = sv->ks_wks; kw != nullptr; kw = kw->kw_next) {
    out += std::string(kw->kw_name) + ":" + std::to_string(kw->kw_type);
    for (ecikvstbl_t *t = kw->kw_tbl; t != nullptr; t = t->kt_next) out += std::string(",") + t->kt_name;
    out += " ";
  }
  return out;
}

// Each case loads its own ini and compares the surviving workspaces as one string. A dropped
// section is no failure of the load: init still succeeds and the neighbours stay. The case with
// three memory sections shows the list order, since a, b, c in the file come out as c, b, a.
TEST_F(KvsConf, SectionsAsWorkspaces) {
  struct Case {
    const char *what;
    std::string sections;
    const char *env_header;
    const char *kept;
  } cases[] = {
      {"environ in capitals is the settings section", "[m]\ntype=mem\n", "[ENVIRON]", "m:1 "},
      {"memory spellings", "[a]\ntype=memory\n[b]\ntype=mem\n[c]\ntype=MEM\n", "[environ]", "c:1 b:1 a:1 "},
      {"storage", "[s]\ntype=storage\npath=%D/s\n", "[environ]", "s:4 "},
      {"map", "[p]\ntype=map\npath=%D/p\n", "[environ]", "p:2 "},
      {"unknown type dropped", "[x]\ntype=mapx\npath=%D/x\n[m]\ntype=mem\n", "[environ]", "m:1 "},
      {"no type dropped", "[x]\npath=%D/x\n", "[environ]", ""},
      {"storage without path dropped", "[x]\ntype=sto\n", "[environ]", ""},
      {"storage replica dropped", "[x]\ntype=sto\npath=%D/x\nrep_par={host=127.0.0.1}\n", "[environ]", ""},
      {"table without key dropped, others stay",
       "[m]\ntype=mem\ntable_par={name=a}\ntable_par={name=b,key=int32}\ntable_par={key=int32}\n", "[environ]",
       "m:1,b "},
      {"unknown key type dropped", "[m]\ntype=mem\ntable_par={name=a,key=float9}\n", "[environ]", "m:1 "},
      {"a creation key that does not fit drops the workspace",
       "[m]\ntype=mem\ndb_par={block_size=4096, lang='" + std::string(1100, 'x') + "'}\n[n]\ntype=mem\n",
       "[environ]", "n:1 "},
      {"late opening", "[m]\ntype=mem\nopen_par={timing=1}\n", "[environ]", "m:1 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(init(c.sections, "", c.env_header)) << eci_error_msg();
    EXPECT_EQ(summary(sv_), c.kept);
    // The service is ended inside the loop because the next case loads a new one into the same
    // sv_. Clearing the pointer afterwards keeps the fixture from holding a service that has
    // already ended.
    EXPECT_EQ(eci_kvssv_end(sv_), 0);
    sv_ = nullptr;
  }
}

// Checks how table_par values arrive in the engine's table definition. The value size decides the
// sub-kind: vsize=255 gives 4 with ridsize 255, vsize=300 gives 0, and vsize=V gives 5. Without
// sratio the split is 100.
TEST_F(KvsConf, TableParameters) {
  ASSERT_TRUE(init("[m]\ntype=mem\n"
                   "table_par={name=wide,key=int32,vsize=300}\n"
                   "table_par={name=fix,key=int32,vsize=255}\n"
                   "table_par={name=var,key=int64,vsize=V}\n"
                   "table_par={name=txt,key=varchar,ksize=40}\n"
                   "table_par={name=log,key=log3}\n"
                   "table_par={name=rat,key=int32,sratio=70}\n"
                   // Deletion by size needs a workspace of its own.
                   "[d]\ntype=mem\ntable_par={name=del,key=int32,autodel=4M,autodel_pgcnt=8}\n"));
  // The section is written [m] and asked for as "M", so this lookup also covers names matching
  // without regard to case.
  eciwks_t *w = eci_kvssv_get_wks(sv_, "M");
  ASSERT_NE(w, nullptr) << eci_error_msg();
  struct Want {
    const char *name;
    uint16_t subkind, ridsize, keytype, keysize, split, delmode;
  } want[] = {
      {"wide", 0, 0, ECIDT_INT32, 0, 100, 0}, {"fix", 4, 255, ECIDT_INT32, 0, 100, 0},
      {"var", 5, 0, ECIDT_INT64, 0, 100, 0},  {"txt", 0, 0, ECIDT_VARCHAR, 40, 100, 0},
      {"log", 0, 0, ECIDT_LOG, 3, 100, 0},    {"del", 0, 0, ECIDT_INT32, 0, 100, 1},
      {"rat", 0, 0, ECIDT_INT32, 0, 70, 0},
  };
  for (const Want &x : want) {
    SCOPED_TRACE(x.name);
    egiidxdef_t d;
    // The one row with a delete mode lives in workspace d, so its delmode also selects which
    // workspace is asked.
    egideldef_t del;
    ASSERT_EQ(egi_get_ixi_ext(x.delmode != 0 ? eci_kvssv_get_wks(sv_, "d") : w, x.name, &d, &del), 0)
        << eci_error_msg();
    EXPECT_EQ(d.subkind, x.subkind);
    // A zero ridsize or keysize in the table of expectations means "not checked", not "must be
    // zero".
    if (x.ridsize != 0) {
      EXPECT_EQ(d.ridsize, x.ridsize);
    }
    // The type proper is in the low byte. The bits above it can carry a sub-kind, as the log key
    // check below allows, so they are masked off here.
    EXPECT_EQ(d.keytype & 0xFF, x.keytype);
    if (x.keysize != 0) {
      // A log key's form is kept as its key size or as the type's sub-kind.
      EXPECT_TRUE(d.keysize == x.keysize || (x.keytype == ECIDT_LOG && d.keytype >> 8 == x.keysize))
          << d.keytype << " " << d.keysize;
    }
    EXPECT_EQ(d.split, x.split);
    EXPECT_EQ(del.mode, x.delmode);
  }
  EXPECT_NE(log().find("[KVS] create table[m][fix]t[5]"), std::string::npos);
}

// Two services are run one after the other on the same path. The first creates the storage
// (kw_created 1), the second finds it (kw_created 0) and has to compare its ini with what is
// stored. A differing definition is logged and does not make the load fail.
TEST_F(KvsConf, StoredTablesAreComparedAndKept) {
  const std::string first = "[s]\ntype=sto\npath=%D/s\ntable_par={name=t,key=int32}\n";
  ASSERT_TRUE(init(first)) << eci_error_msg();
  EXPECT_EQ(wks("s")->kw_created, 1);
  ASSERT_EQ(eci_kvssv_end(sv_), 0);
  sv_ = nullptr;
  // The same table with another key type, and a new one.
  ASSERT_TRUE(init("[s]\ntype=sto\npath=%D/s\ntable_par={name=t,key=varchar}\ntable_par={name=u,key=int64}\n"));
  EXPECT_EQ(wks("s")->kw_created, 0);
  EXPECT_NE(log().find("[KVS] Table definition is different ['t'=dtyp,dsiz]"), std::string::npos) << log();
  egiidxdef_t d;
  ASSERT_EQ(egi_get_ixi(wks("s")->kw_wks, "t", &d), 0);
  EXPECT_EQ(d.keytype & 0xFF, ECIDT_INT32) << "the stored table is kept";
  // The difference found in t must not stop the tables after it, so u is still created in the same
  // load.
  ASSERT_EQ(egi_get_ixi(wks("s")->kw_wks, "u", &d), 0) << "the new table is created";
  EXPECT_EQ(d.keytype & 0xFF, ECIDT_INT64);
}

// The lookups go through kw_wks, the handle requests would use, so a table that existed in the
// storage alone would fail here. The second run covers a table the storage did not have when it
// was created.
TEST_F(KvsConf, MapTablesReachTheOpenedMap) {
  ASSERT_TRUE(init("[p]\ntype=map\npath=%D/p\ntable_par={name=t,key=int32}\n")) << eci_error_msg();
  ASSERT_NE(wks("p"), nullptr);
  egiidxdef_t d;
  EXPECT_EQ(egi_get_ixi(wks("p")->kw_wks, "t", &d), 0) << eci_error_msg();
  ASSERT_EQ(eci_kvssv_end(sv_), 0);
  sv_ = nullptr;
  // A table added later is created in the storage workspace behind the map.
  ASSERT_TRUE(init("[p]\ntype=map\npath=%D/p\ntable_par={name=t,key=int32}\ntable_par={name=n,key=varchar}\n"));
  ASSERT_NE(wks("p"), nullptr);
  EXPECT_EQ(egi_get_ixi(wks("p")->kw_wks, "n", &d), 0) << eci_error_msg();
}

// The password holds a semicolon, which is also the separator of the connect string. Unquoted it
// would end at "hunter2" and leave "x" as a stray item.
TEST_F(KvsConf, ConnectLineShowsNoPassword) {
  ASSERT_TRUE(init("[r]\ntype=mem\nrep_par={host=127.0.0.1, port=1, user=alice, password='hunter2;x', comp=True}\n",
                   "", "[environ]"));
  ecikvswks_t *r = wks("r");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kw_type, ECI_KVS_T_MEM | ECI_KVS_T_REP);
  EXPECT_EQ(r->kw_comp, 1);
  ASSERT_NE(r->kw_connect, nullptr);
  // The password travels to the client whole, quoted by the shared helper.
  EXPECT_NE(std::string(r->kw_connect).find("password='hunter2;x';"), std::string::npos) << r->kw_connect;
  std::string text = log();
  EXPECT_NE(text.find("[KVS] connect par["), std::string::npos);
  EXPECT_NE(text.find("password='***'"), std::string::npos) << text;
  // Searching for the part before the semicolon also catches a mask that covers just a piece of
  // the password.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

// The expected strings fix the order and the quoting: timeouts first, then host in quotes, then
// port as a bare number. A value that is not configured leaves no item behind, as the missing port
// in the second half shows.
TEST_F(KvsConf, ServerTimeoutsLeadTheConnectString) {
  ASSERT_TRUE(init("[r]\ntype=mem\nrep_par={host=h, port=9}\n", "", "[environ]"));
  // receive_timeout and send_timeout come from [server]; none were set.
  EXPECT_STREQ(wks("r")->kw_connect, "host='h';port=9;");
  ASSERT_EQ(eci_kvssv_end(sv_), 0);
  sv_ = nullptr;
  port_ = 0;
  // This ini is written directly and passed to eci_kvssv_init, so its [server] section holds just
  // the two timeouts. They change names on the way: receive_timeout=5 becomes read_timeout=5, and
  // send_timeout=6 becomes write_timeout=6.
  std::string ini = "[environ]\n[server]\nreceive_timeout=5\nsend_timeout=6\n[r]\ntype=mem\nrep_par={host=h}\n";
  ASSERT_TRUE(dir_.put("conf/zezizi.ini", ini));
  sv_ = eci_kvssv_init(dir_.path().c_str(), 0);
  ASSERT_NE(sv_, nullptr);
  EXPECT_STREQ(wks("r")->kw_connect, "read_timeout=5;write_timeout=6;host='h';");
}

// With timing=1 a workspace is listed at load but its kw_wks stays null until the first
// eci_kvssv_get_wks asks for it.
TEST_F(KvsConf, LookupsAndLazyOpen) {
  ASSERT_TRUE(init("[m]\ntype=mem\nopen_par={timing=1}\n[n]\ntype=sto\npath=%D/n\nopen_par={timing=1}\n"
                   "table_par={name=t,key=int32}\n"));
  EXPECT_EQ(wks("m")->kw_wks, nullptr);
  EXPECT_NE(eci_kvssv_get_wks(sv_, "m"), nullptr);
  EXPECT_NE(wks("m")->kw_wks, nullptr);
  // Sessions asking first at once open the workspace once.
  eciwks_t *got[4] = {};
  std::vector<std::thread> ts;
  // Each thread writes its own element of got, so the results need no lock. They are read after
  // the joins.
  for (eciwks_t *&g : got) ts.emplace_back([this, &g] { g = eci_kvssv_get_wks(sv_, "n"); });
  for (std::thread &t : ts) t.join();
  for (eciwks_t *g : got) EXPECT_EQ(g, wks("n")->kw_wks);
  // Four failed openings would all equal a null kw_wks and pass the loop above, so one result is
  // checked for being a real handle.
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(eci_kvssv_wks_of(got[0]), wks("n"));
  EXPECT_EQ(eci_kvssv_get_wks(sv_, "nope"), nullptr);
  EXPECT_EQ(eci_error_code(), ECI_KVS_E_NOWKS);
  // The error code is cleared so that the next check sees the code set for the empty name, not the
  // one left by "nope".
  eci_error_clear_int();
  EXPECT_EQ(eci_kvssv_get_wks(sv_, ""), nullptr);
  EXPECT_EQ(eci_error_code(), ECI_KVS_E_ARG);
  EXPECT_EQ(eci_kvssv_alive(sv_), 0);
}

}  // namespace

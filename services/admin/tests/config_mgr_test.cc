// The configuration manager's definitions, reference data and messages,
// with the servant in the test process over the sandbox database.
#include "admin/config/config_mgr_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin_tables.h"
#include "protocol/messenger.h"
#include "reference/ref_table.h"
#include "orb/naming.h"
#include "support/naming_service.h"
#include "support/odbc_sandbox.h"
#include "support/test_orb.h"

namespace nim::admin {
namespace {

using test::BrokenConnect;
using test::FreshAdminTables;
using test::SandboxConnect;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every message the process sends, kept for the test that looks.
class MessageLog {
 public:
  // The log is built on the first call, and the handler is installed with it, so a message sent
  // earlier is not kept. It is never deleted, which keeps the pointer captured by the handler
  // valid until the process ends.
  static MessageLog& Get() {
    static MessageLog* log = [] {
      auto* made = new MessageLog;
      protocol::GetMessenger().setMsgHandler([made](int, const char* text) {
        // Messages can come from several threads at once in the concurrency tests, so appending
        // takes the same lock as Clear and Lines. The text is copied into a string, so the
        // sender's buffer need not outlive the call.
        std::lock_guard<std::mutex> lock(made->mutex_);
        made->lines_.emplace_back(text);
      });
      return made;
    }();
    return *log;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Returns a copy made under the lock, so a test can examine it while other threads still add
  // messages.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Fields not set here keep their defaults. The monitor test changes narrow_retry_pause on its own
// copy.
ConfigMgrSettings Settings(const std::string& connect) {
  ConfigMgrSettings settings;
  settings.connect = connect;
  settings.renewal_period = std::chrono::milliseconds(0);
  return settings;
}

// With nil ORB, naming context and POA, the servant is used as a plain C++ object: tests call its
// methods directly and only the connect string decides which database it reaches.
std::unique_ptr<ConfigMgr_impl> MakeServant(const std::string& connect) {
  return std::make_unique<ConfigMgr_impl>(CORBA::ORB::_nil(), CosNaming::NamingContext::_nil(),
                                          PortableServer::POA::_nil(), Settings(connect));
}

// The order of the elements matters, because the indexed flag is derived from an element's
// position and the listing tests expect the elements back in the order given.
Nim::DSType Type(const std::string& name, std::vector<std::pair<std::string, std::string>> elements) {
  Nim::DSType type;
  type.typeName = name.c_str();
  type.protocol.length(static_cast<CORBA::ULong>(elements.size()));
  for (CORBA::ULong i = 0; i < type.protocol.length(); ++i) {
    type.protocol[i].section = elements[i].first.c_str();
    type.protocol[i].key = elements[i].second.c_str();
    // Positions count from 0, so the second and fourth elements are indexed. {"s","one"},
    // {"s","two"} therefore lists as "s.one,s.two*" in ListedDsms.
    type.protocol[i].indexed = i % 2 == 1;
  }
  return type;
}

// State, hostIP, attached and autorun get values that a stored definition must not give back, so
// ListedDsms can tell a reset field from one passed through. The type carries a name and no
// elements, so elements seen in a listing come from the stored type.
Nim::DSInfo Dsm(const std::string& name, const std::string& type, const std::string& marker) {
  Nim::DSInfo info;
  info.dsmName = name.c_str();
  info.dsmType = Type(type, {});
  info.state = Nim::running;
  info.host = ("host-" + marker).c_str();
  info.hostIP = "10.1.2.3";
  info.marker = marker.c_str();
  info.server = "srv";
  info.hostLocation = "hloc";
  info.configurationID = ("cfg-" + marker).c_str();
  info.deviceName = "dev";
  info.deviceLocation = "dloc";
  info.attached = true;
  info.autorun = true;
  return info;
}

// Unlike a DSM's, an engine's hostIP is expected back from the listing, as the redefinition test
// checks.
Nim::SEInfo Engine(const std::string& name, const std::string& marker) {
  Nim::SEInfo info;
  info.rtrName = name.c_str();
  info.marker = marker.c_str();
  info.server = "srv";
  info.host = "h";
  info.hostIP = "127.0.0.1";
  info.configurationID = "cfg";
  return info;
}

// Both flags go in as true and ListedRefs expects them back as false. A true bDeleted does not
// keep SetRefData from storing the row.
Nim::RefDat Ref(const std::string& scope, const std::string& major, const std::string& minor,
                const std::string& value) {
  Nim::RefDat ref;
  ref.scope = scope.c_str();
  ref.major = major.c_str();
  ref.minor = minor.c_str();
  ref.dataValue = value.c_str();
  ref.bDirty = true;
  ref.bDeleted = true;
  return ref;
}

// "name/type[section.key*,...]/marker" per listed DSM; indexed keys starred.
std::vector<std::string> ListedDsms(ConfigMgr_impl& mgr) {
  // ListDefinedDS hands over ownership of the sequence; the _var frees it when the helper returns.
  // The checks in the loop run for every test that lists DSMs, whatever strings that test
  // compares.
  Nim::DSInfoSeq_var list = mgr.ListDefinedDS();
  std::vector<std::string> out;
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    const Nim::DSInfo& info = list[i];
    EXPECT_EQ(info.state, Nim::null);
    EXPECT_STREQ(info.hostIP.in(), "");
    EXPECT_FALSE(info.attached);
    EXPECT_FALSE(info.autorun);
    std::string text = std::string(info.dsmName.in()) + "/" + info.dsmType.typeName.in() + "[";
    for (CORBA::ULong e = 0; e < info.dsmType.protocol.length(); ++e) {
      // The std::string conversion is needed for the concatenation: the separator and the section
      // are both C strings and cannot be added to each other.
      text += (e ? "," : "") + std::string(info.dsmType.protocol[e].section.in()) + "." +
              info.dsmType.protocol[e].key.in() + (info.dsmType.protocol[e].indexed ? "*" : "");
    }
    out.push_back(text + "]/" + info.marker.in());
  }
  return out;
}

// Works like ListedDsms but leaves out the indexed star, so "t[s.one,s.two]" here and
// "t[s.one,s.two*]" there describe the same elements.
std::vector<std::string> ListedTypes(ConfigMgr_impl& mgr) {
  Nim::DSTypeSeq_var list = mgr.ListDSTypes();
  std::vector<std::string> out;
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    std::string text = std::string(list[i].typeName.in()) + "[";
    for (CORBA::ULong e = 0; e < list[i].protocol.length(); ++e) {
      text += (e ? "," : "") + std::string(list[i].protocol[e].section.in()) + "." + list[i].protocol[e].key.in();
    }
    out.push_back(text + "]");
  }
  return out;
}

std::vector<std::string> ListedEngines(ConfigMgr_impl& mgr) {
  Nim::SESeq_var list = mgr.ListDefinedSE();
  std::vector<std::string> out;
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    out.push_back(std::string(list[i].rtrName.in()) + "/" + list[i].marker.in());
  }
  return out;
}

// Rows stay in the order the servant returns them. Tests that compare the whole vector therefore
// check the ordering as well as the content.
std::vector<std::string> ListedRefs(ConfigMgr_impl& mgr) {
  Nim::RefDatSeq_var list = mgr.GetAllRefData();
  std::vector<std::string> out;
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    EXPECT_FALSE(list[i].bDirty);
    EXPECT_FALSE(list[i].bDeleted);
    out.push_back(std::string(list[i].scope.in()) + "|" + list[i].major.in() + "|" + list[i].minor.in() + "=" +
                  list[i].dataValue.in());
  }
  return out;
}

// The table name is joined into the SQL text, since a table cannot be a bound parameter, so
// callers pass literals. The query counts through the given connection and not through the
// servant's listing, which also exposes rows the listing might merge or hide.
long Count(odbc::Connection& db, const std::string& table) {
  odbc::Statement statement(db, "SELECT COUNT(*) FROM " + table);
  statement.Execute();
  statement.Fetch();
  return std::stol(statement.GetText(1).value_or("0"));
}

class ConfigMgrTest : public ::testing::Test {
 protected:
  // The member initializers run before SetUp, so mgr_ already exists when the tables are renewed;
  // a servant that read rows in its constructor would hold ones from before that. The message log
  // is shared by the whole process, so it is cleared to drop what earlier tests left.
  void SetUp() override {
    db_ = FreshAdminTables();
    MessageLog::Get().Clear();
  }
  // The test's own connection, used beside the servant to count rows, plant odd ones and create
  // triggers.
  std::unique_ptr<odbc::Connection> db_;
  std::unique_ptr<ConfigMgr_impl> mgr_ = MakeServant(SandboxConnect());
};

TEST_F(ConfigMgrTest, RedefinitionsReplaceTheNamesRows) {
  // Three elements are stored and then replaced by one. The DeviceProtocol count of 1 shows that
  // the old three were deleted and not merely hidden from the list.
  ASSERT_TRUE(mgr_->DefineDSType(Type("pbx", {{"conn", "host"}, {"conn", "port"}, {"types", "list"}})));
  ASSERT_TRUE(mgr_->DefineDSType(Type("pbx", {{"login", "user"}})));
  ASSERT_TRUE(mgr_->DefineDSType(Type("empty", {})));
  EXPECT_EQ(ListedTypes(*mgr_), (std::vector<std::string>{"pbx[login.user]", "empty[]"}));
  EXPECT_EQ(Count(*db_, "DeviceProtocol"), 1);

  ASSERT_TRUE(mgr_->DefineDS(Dsm("A", "pbx", "old")));
  ASSERT_TRUE(mgr_->DefineDS(Dsm("A", "pbx", "new")));
  // A type with elements but no DSTypes row, as another tool may leave it.
  db_->Execute("INSERT INTO DeviceProtocol VALUES ('orphan', 's', 'k', 1, NULL)");
  // Elements are found by type name in DeviceProtocol even when DSTypes has no such type, so B
  // lists s.k, starred because the planted row has 1 in its indexed column. C's type has no rows
  // at all and lists as "[]", without an error.
  ASSERT_TRUE(mgr_->DefineDS(Dsm("B", "orphan", "b")));
  ASSERT_TRUE(mgr_->DefineDS(Dsm("C", "unknown", "c")));
  EXPECT_EQ(ListedDsms(*mgr_), (std::vector<std::string>{"A/pbx[login.user]/new", "B/orphan[s.k*]/b", "C/unknown[]/c"}));
  EXPECT_EQ(Count(*db_, "DSInfo"), 3);
  {
    // Reads the row itself, because the listing alone could not show whether the values were
    // dropped on writing or on reading. Dsm passed autorun true and an address, yet the row holds
    // 0 and an empty string; the configuration ID is kept.
    odbc::Statement row(*db_, "SELECT AutoRun, HostIP, ConfigurationID FROM DSInfo WHERE DSMName = 'A'");
    row.Execute();
    ASSERT_TRUE(row.Fetch());
    EXPECT_EQ(row.GetText(1).value_or("?"), "0");
    EXPECT_EQ(row.GetText(2).value_or(""), "");
    EXPECT_EQ(row.GetText(3).value_or(""), "cfg-new");
  }

  // Deleting a type in use leaves its DSMs naming it.
  EXPECT_TRUE(mgr_->DeleteDSType(Type("pbx", {})));
  EXPECT_EQ(ListedTypes(*mgr_), (std::vector<std::string>{"empty[]"}));
  // The DSM keeps its type name, but the type's elements are gone, so A goes from
  // "pbx[login.user]" to "pbx[]".
  EXPECT_EQ(ListedDsms(*mgr_).front(), "A/pbx[]/new");

  // Engines: only a byte-equal name is replaced.
  ASSERT_TRUE(mgr_->DefineSE(Engine("SE1", "upper")));
  // SE1 and se1 must remain two engines, which a case-insensitive comparison would merge. The
  // second se1 definition replaces the first and leaves SE1 alone.
  ASSERT_TRUE(mgr_->DefineSE(Engine("se1", "first")));
  ASSERT_TRUE(mgr_->DefineSE(Engine("se1", "second")));
  EXPECT_EQ(ListedEngines(*mgr_), (std::vector<std::string>{"SE1/upper", "se1/second"}));
  Nim::SESeq_var engines = mgr_->ListDefinedSE();
  EXPECT_STREQ(engines[0].hostIP.in(), "127.0.0.1");
  // Deletion matches on the name alone: the marker passed is empty although the stored one is
  // "second".
  EXPECT_TRUE(mgr_->DeleteSE(Engine("se1", "")));
  EXPECT_EQ(ListedEngines(*mgr_), (std::vector<std::string>{"SE1/upper"}));

  // Absent names are no error.
  EXPECT_TRUE(mgr_->DeleteDS(Dsm("nobody", "", "")));
  EXPECT_TRUE(mgr_->DeleteDSType(Type("nothing", {})));
  EXPECT_TRUE(mgr_->DeleteSE(Engine("none", "")));
  EXPECT_TRUE(mgr_->DeleteDS(Dsm("B", "", "")));
  EXPECT_EQ(ListedDsms(*mgr_), (std::vector<std::string>{"A/pbx[]/new", "C/unknown[]/c"}));
  // Deleting an absent name succeeds and also reports nothing, so the log stays empty through the
  // whole test.
  EXPECT_TRUE(MessageLog::Get().Lines().empty());
}

TEST_F(ConfigMgrTest, HostileNamesAndValuesAreStoredAndMatchedExactly) {
  // These names bring quotes, printf directives, an empty string, 5001 characters, SQL punctuation
  // and outer spaces. Each must come back unchanged, so quoting, formatting, truncating or
  // trimming on the way would fail the comparison.
  const std::string names[] = {"O'Neil' OR '1'='1", "%s%n%d", "", std::string(5000, 'x') + "'", "a\"b;--",
                               "  padded  "};
  // One row of each kind stands beside the names under test and must survive every round. A delete
  // whose condition matched too much would remove it.
  ASSERT_TRUE(mgr_->DefineDS(Dsm("bystander", "t", "m")));
  ASSERT_TRUE(mgr_->DefineSE(Engine("bystander", "m")));
  ASSERT_TRUE(mgr_->DefineDSType(Type("bystander", {{"s", "k"}})));
  ASSERT_TRUE(mgr_->SetRefData([] {
    Nim::RefDatSeq seq;
    seq.length(1);
    seq[0] = Ref("bystander", "1", "1", "keep");
    return seq;
  }()));
  for (const std::string& name : names) {
    // The trace is cut to 40 characters so that a failure with the 5001-character name stays
    // readable.
    SCOPED_TRACE(name.substr(0, 40));
    ASSERT_TRUE(mgr_->DefineDSType(Type(name, {{name, name}})));
    ASSERT_TRUE(mgr_->DefineDS(Dsm(name, name, name)));
    ASSERT_TRUE(mgr_->DefineSE(Engine(name, name)));
    Nim::RefDatSeq refs;
    refs.length(1);
    refs[0] = Ref(name, name, name, name);
    ASSERT_TRUE(mgr_->SetRefData(refs));

    Nim::DSInfoSeq_var dsms = mgr_->ListDefinedDS();
    // Each round deletes what it defined, so there are exactly two DSMs here. The new one is
    // expected at index 1 even when its name sorts before "bystander", as the empty one does, so
    // the listing follows the order of definition and not of name.
    ASSERT_EQ(dsms->length(), 2u);
    EXPECT_EQ(std::string(dsms[1].dsmName.in()), name);
    EXPECT_EQ(std::string(dsms[1].marker.in()), name);
    ASSERT_EQ(dsms[1].dsmType.protocol.length(), 1u);
    EXPECT_EQ(std::string(dsms[1].dsmType.protocol[0].key.in()), name);
    EXPECT_EQ(ListedEngines(*mgr_), (std::vector<std::string>{"bystander/m", name + "/" + name}));
    // Contains is used because reference data is listed in sorted order, so the new row may come
    // before or after the bystander depending on its name.
    EXPECT_THAT(ListedRefs(*mgr_), ::testing::Contains(name + "|" + name + "|" + name + "=" + name));

    EXPECT_TRUE(mgr_->DeleteDS(Dsm(name, "", "")));
    EXPECT_TRUE(mgr_->DeleteDSType(Type(name, {})));
    EXPECT_TRUE(mgr_->DeleteSE(Engine(name, "")));
    EXPECT_TRUE(mgr_->DeleteRefData(Ref(name, name, name, "")));
    EXPECT_EQ(ListedDsms(*mgr_), (std::vector<std::string>{"bystander/t[]/m"}));
    EXPECT_EQ(ListedTypes(*mgr_), (std::vector<std::string>{"bystander[s.k]"}));
    EXPECT_EQ(ListedEngines(*mgr_), (std::vector<std::string>{"bystander/m"}));
    EXPECT_THAT(ListedRefs(*mgr_), ::testing::Contains("bystander|1|1=keep"));
  }
}

TEST_F(ConfigMgrTest, ADefineThatFailsAfterItsDeleteKeepsTheOldDefinition) {
  // These are the definitions each failing call will try to replace, and the checks at the end
  // expect them back exactly.
  ASSERT_TRUE(mgr_->DefineDS(Dsm("A", "t", "old")));
  ASSERT_TRUE(mgr_->DefineDSType(Type("t", {{"s", "one"}, {"s", "two"}})));
  ASSERT_TRUE(mgr_->DefineSE(Engine("E", "old")));
  Nim::RefDatSeq refs;
  refs.length(1);
  refs[0] = Ref("s", "1", "2", "old");
  ASSERT_TRUE(mgr_->SetRefData(refs));
  // Each table refuses a row marked "boom"; the type fails at its second element.
  for (const char* sql : {
           "CREATE TRIGGER boom_ds BEFORE INSERT ON DSInfo WHEN NEW.Marker = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'forced failure'); END",
           "CREATE TRIGGER boom_type BEFORE INSERT ON DeviceProtocol WHEN NEW.RequiredKeys = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'forced failure'); END",
           "CREATE TRIGGER boom_se BEFORE INSERT ON SE WHEN NEW.Marker = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'forced failure'); END",
           "CREATE TRIGGER boom_ref BEFORE INSERT ON reftab WHEN NEW.value = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'forced failure'); END"}) {
    // A trigger belongs to the database, so one created through db_ also acts on the servant's
    // connection. RAISE(ABORT) undoes only the failing insert; the delete and inserts before it in
    // the same transaction are undone only if the servant rolls back, and that is what the test
    // proves.
    db_->Execute(sql);
  }

  struct Case {
    const char* what;
    std::function<bool()> define;
  } cases[] = {
      {"DefineDS", [&] { return mgr_->DefineDS(Dsm("A", "t", "boom")); }},
      {"DefineDSType", [&] { return mgr_->DefineDSType(Type("t", {{"s", "new"}, {"s", "boom"}})); }},
      {"DefineSE", [&] { return mgr_->DefineSE(Engine("E", "boom")); }},
      {"SetRefData",
       [&] {
         Nim::RefDatSeq seq;
         seq.length(2);
         // This row is accepted before the second one fails. It must not appear in the final list,
         // which shows that the whole sequence is one transaction and not one per row.
         seq[0] = Ref("other", "1", "1", "written first");
         seq[1] = Ref("s", "1", "2", "boom");
         return mgr_->SetRefData(seq);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageLog::Get().Clear();
    EXPECT_FALSE(c.define());
    // ElementsAre with a single matcher also fixes the count: a failed call sends one message,
    // carrying both the servant's prefix and the database's own reason.
    EXPECT_THAT(MessageLog::Get().Lines(), ElementsAre(AllOf(HasSubstr("Database accessing error: "),
                                                             HasSubstr("forced failure"))));
  }
  EXPECT_EQ(ListedDsms(*mgr_), (std::vector<std::string>{"A/t[s.one,s.two*]/old"}));
  EXPECT_EQ(ListedTypes(*mgr_), (std::vector<std::string>{"t[s.one,s.two]"}));
  EXPECT_EQ(ListedEngines(*mgr_), (std::vector<std::string>{"E/old"}));
  EXPECT_EQ(ListedRefs(*mgr_), (std::vector<std::string>{"s|1|2=old"}));
}

TEST_F(ConfigMgrTest, AnUnreachableDatabaseFailsEveryOperationLoudly) {
  auto broken = MakeServant(BrokenConnect());
  MessageLog::Get().Clear();
  EXPECT_FALSE(broken->DefineDS(Dsm("A", "t", "m")));
  EXPECT_FALSE(broken->DeleteDS(Dsm("A", "t", "m")));
  EXPECT_FALSE(broken->DefineDSType(Type("t", {})));
  EXPECT_FALSE(broken->DeleteDSType(Type("t", {})));
  EXPECT_FALSE(broken->DefineSE(Engine("E", "m")));
  EXPECT_FALSE(broken->DeleteSE(Engine("E", "m")));
  // Even an empty sequence fails here, so SetRefData needs the database although it has nothing to
  // write. With a working database the same call succeeds.
  EXPECT_FALSE(broken->SetRefData(Nim::RefDatSeq()));
  EXPECT_FALSE(broken->DeleteRefData(Ref("s", "1", "2", "")));
  const auto lines = MessageLog::Get().Lines();
  // Eight calls that change data, eight messages: each failure is reported once, besides the false
  // it returns.
  EXPECT_EQ(lines.size(), 8u);
  for (const std::string& line : lines) EXPECT_THAT(line, HasSubstr("Database accessing error: "));

  // The listings throw where the changing calls return false, so a client can tell a failed read
  // from an empty table. The variable inside the macro would take ownership of the result if the
  // call did return.
  EXPECT_THROW(Nim::DSInfoSeq_var list = broken->ListDefinedDS(), CORBA::PERSIST_STORE);
  EXPECT_THROW(Nim::DSTypeSeq_var list = broken->ListDSTypes(), CORBA::PERSIST_STORE);
  EXPECT_THROW(Nim::SESeq_var list = broken->ListDefinedSE(), CORBA::PERSIST_STORE);
  EXPECT_THROW(Nim::RefDatSeq_var list = broken->GetAllRefData(), CORBA::PERSIST_STORE);
  // The type lookup answers what it has.
  EXPECT_STREQ(broken->GetDSType("t").typeName.in(), "t");
  // ListDefinedDS released its lock on the way out.
  EXPECT_THROW(Nim::DSInfoSeq_var list = broken->ListDefinedDS(), CORBA::PERSIST_STORE);
}

TEST_F(ConfigMgrTest, ReferenceDataKeepsOneRowPerIdentityAndFeedsTheEngineLookup) {
  EXPECT_TRUE(ListedRefs(*mgr_).empty());
  Nim::RefDatSeq refs;
  refs.length(5);
  // The first two entries share scope, major and minor, which together identify a row. The later
  // one wins, so five entries give four rows and "zone|b|1" holds "second".
  refs[0] = Ref("zone", "b", "1", "first");
  refs[1] = Ref("zone", "b", "1", "second");
  refs[2] = Ref("area", "9", "1", "x");
  refs[3] = Ref("zone", "a", "2", "y");
  refs[4] = Ref("zone", "a", "10", "z");
  ASSERT_TRUE(mgr_->SetRefData(refs));
  // The list is sorted by scope, then major, then minor, compared as text: minor "10" comes before
  // "2".
  EXPECT_EQ(ListedRefs(*mgr_),
            (std::vector<std::string>{"area|9|1=x", "zone|a|10=z", "zone|a|2=y", "zone|b|1=second"}));
  // An empty sequence succeeds and removes nothing; it does not mean "replace everything with
  // nothing". The delete after it matches no row, because minor "2" does not exist under zone/b,
  // so the count stays at 4.
  EXPECT_TRUE(mgr_->SetRefData(Nim::RefDatSeq()));
  EXPECT_TRUE(mgr_->DeleteRefData(Ref("zone", "b", "2", "")));
  EXPECT_EQ(Count(*db_, "reftab"), 4);
  EXPECT_EQ(reference::LookupReference(nim::test::OdbcSandbox::DataSource(), "zone", "b", "1"), "second");

  EXPECT_TRUE(mgr_->DeleteRefData(Ref("zone", "b", "1", "")));
  // For a missing row the lookup gives a single space, not an empty string, and callers that test
  // for absence have to compare with that.
  EXPECT_EQ(reference::LookupReference(nim::test::OdbcSandbox::DataSource(), "zone", "b", "1"), " ");
}

// The address is built from the name, so a check on the address shows that the whole target was
// replaced and not just its name.
Nim::MailTarget Target(short id, const std::string& name) {
  Nim::MailTarget target;
  target.IDNumber = id;
  target.recipientName = name.c_str();
  target.address = (name + "@example.org").c_str();
  target.msgType = -1;
  target.severity = 2;
  target.srcClass = "All";
  target.srcID = "";
  target.bDirty = false;
  target.bDeleted = false;
  return target;
}

TEST_F(ConfigMgrTest, MessagesAndMailTargetsGoThroughTheListener) {
  Nim::SeqStr_var none = mgr_->GetGWMessages();
  EXPECT_EQ(none->length(), 0u);
  vizideru::msgList batch;
  // 105 messages exceed the 100 that are kept. The oldest five, m0 to m4, are dropped, so index 0
  // holds m5 and index 99 holds m104.
  batch.length(105);
  for (CORBA::ULong i = 0; i < batch.length(); ++i) batch[i] = ("m" + std::to_string(i)).c_str();
  mgr_->listener()->ReceiveMessages(batch);
  Nim::SeqStr_var kept = mgr_->GetGWMessages();
  ASSERT_EQ(kept->length(), 100u);
  EXPECT_STREQ(kept[0].in(), "m5");
  EXPECT_STREQ(kept[99].in(), "m104");
  EXPECT_TRUE(mgr_->ClearGWMsgLog());
  // The temporary _var owns the returned sequence and frees it at the end of the statement;
  // without it the sequence would leak.
  EXPECT_EQ(Nim::SeqStr_var(mgr_->GetGWMessages())->length(), 0u);

  Nim::MailTargetSeq targets;
  targets.length(3);
  targets[0] = Target(1, "one");
  targets[1] = Target(0, "skipped");
  targets[2] = Target(2, "two");
  // A target with ID 0 is not stored, whether it comes in a set or alone. Of the three set here 1
  // and 2 remain; saving 1 again replaces it, 3 is added, and removing 2 goes by ID alone, as its
  // name is empty. That leaves "renamed" and "three".
  mgr_->SetMailTargets(targets);
  mgr_->SaveMailTarget(Target(1, "renamed"));
  mgr_->SaveMailTarget(Target(0, "ignored"));
  mgr_->SaveMailTarget(Target(3, "three"));
  mgr_->RemoveMailTarget(Target(2, ""));
  Nim::MailTargetSeq_var listed = mgr_->ListMailTargets();
  std::vector<std::string> names;
  for (CORBA::ULong i = 0; i < listed->length(); ++i) names.emplace_back(listed[i].recipientName.in());
  EXPECT_EQ(names, (std::vector<std::string>{"renamed", "three"}));
  EXPECT_STREQ(listed[0].address.in(), "renamed@example.org");
}

// Eight threads define and list in the process while clients call the same
// servant through the ORB; every definition ends up exactly once.
TEST_F(ConfigMgrTest, ConcurrentCallersNeitherLoseNorDoubleRows) {
  // The servant is reference counted, so it is created with new and held by a Servant_var, and the
  // POA can hold its own reference while the object is active.
  PortableServer::Servant_var<ConfigMgr_impl> servant = new ConfigMgr_impl(
      CORBA::ORB::_nil(), CosNaming::NamingContext::_nil(), PortableServer::POA::_nil(), Settings(SandboxConnect()));
  nim::test::TestOrb();
  PortableServer::ObjectId_var oid = nim::test::RootPoa()->activate_object(servant.in());
  CORBA::Object_var obj = nim::test::RootPoa()->id_to_reference(oid.in());
  // A client sees the servant through a stringified reference, as a remote one would.
  CORBA::String_var ior = nim::test::TestOrb()->object_to_string(obj.in());
  Nim::ConfigMgr_var remote = Nim::ConfigMgr::_narrow(CORBA::Object_var(nim::test::Resolve(ior.in())));
  ASSERT_FALSE(CORBA::is_nil(remote));

  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Threads 0 to 7 call the servant directly; threads 8 and 9 go through the remote reference.
  for (int t = 0; t < kThreads + 2; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, as they are joined below.
    threads.emplace_back([&, t] {
      const bool viaOrb = t >= kThreads;
      Nim::ConfigMgr_ptr mgr = viaOrb ? remote.in() : nullptr;
      for (int r = 0; r < kRounds; ++r) {
        // The thread number keeps threads off each other's names. Over six rounds r % 3 gives 0,
        // 1, 2, 0, 1, 2, so each thread writes three names and comes back to each once, which
        // exercises replacement as well as insertion.
        const std::string name = "T" + std::to_string(t) + "-" + std::to_string(r % 3);
        // An exception leaving a thread function would end the process, so CORBA exceptions are
        // turned into counted failures here.
        try {
          bool ok = true;
          if (viaOrb) {
            ok = mgr->DefineDS(Dsm(name, "t", std::to_string(r))) && mgr->DefineSE(Engine(name, "m"));
            // The contents are not examined; the call is there so that reads overlap with the
            // other threads' writes.
            Nim::DSInfoSeq_var list = mgr->ListDefinedDS();
          } else {
            ok = servant->DefineDS(Dsm(name, "t", std::to_string(r))) &&
                 servant->DefineDSType(Type(name, {{"s", "k"}, {"s", "l"}})) && servant->DefineSE(Engine(name, "m"));
            Nim::DSInfoSeq_var list = servant->ListDefinedDS();
            Nim::DSTypeSeq_var types = servant->ListDSTypes();
          }
          if (!ok) ++failures;
        } catch (const CORBA::Exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(MessageLog::Get().Lines());
  // Each thread wrote three names, each redefined twice.
  EXPECT_EQ(Count(*db_, "DSInfo"), (kThreads + 2) * 3);
  EXPECT_EQ(Count(*db_, "SE"), (kThreads + 2) * 3);
  // Only the eight direct threads define types: 8 * 3 = 24 types, with two elements each, 48
  // DeviceProtocol rows. DSMs and engines come from all ten threads, 30 of each.
  EXPECT_EQ(Count(*db_, "DSTypes"), kThreads * 3);
  EXPECT_EQ(Count(*db_, "DeviceProtocol"), kThreads * 3 * 2);
  odbc::Statement doubled(*db_, "SELECT COUNT(*) FROM (SELECT DSMName FROM DSInfo GROUP BY DSMName HAVING COUNT(*) > 1)");
  doubled.Execute();
  doubled.Fetch();
  EXPECT_EQ(doubled.GetText(1).value_or("?"), "0");
  // The root POA is shared with other tests, so the object is taken out of it before this test
  // ends.
  nim::test::RootPoa()->deactivate_object(oid.in());
}

Nim::SeqStr Seq(const std::vector<std::string>& lines) {
  Nim::SeqStr seq;
  seq.length(static_cast<CORBA::ULong>(lines.size()));
  for (CORBA::ULong i = 0; i < seq.length(); ++i) seq[i] = lines[i].c_str();
  return seq;
}

// Takes ownership of the sequence and frees it on return. The pointer must not be null, because it
// is dereferenced at once. If the call that produces the argument throws, this function is not
// entered.
std::vector<std::string> Lines(Nim::SeqStr* owned) {
  Nim::SeqStr_var seq = owned;
  std::vector<std::string> out;
  for (CORBA::ULong i = 0; i < seq->length(); ++i) out.emplace_back(seq[i].in());
  return out;
}

TEST_F(ConfigMgrTest, ConfigurationTextIsStoredAndReadBackByItsRules) {
  // Expected texts list sections and keys in byte order, not input order. A header loses its first
  // and last characters: "[abc" becomes ab, while "[abc] " loses the space and becomes abc], which
  // prints as "[abc]]".
  struct Case {
    const char* what;
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {"entries before the first header are un-named", {"a=1", "[S]", "b=2"}, {"[S]", "b=2", "[un-named]", "a=1"}},
      {"the last character of a header goes, whatever it is", {"[abc", "k=1", "[abc] ", "k=2"}, {"[ab]", "k=1", "[abc]]", "k=2"}},
      {"the first = splits; empty keys and values stay", {"[s]", "a=b=c", "=x", "k=", " sp = ce "},
       {"[s]", "=x", " sp = ce ", "a=b=c", "k="}},
      {"a comment with = is an entry, others and blank lines go", {"[s]", ";c=1", "; note", "", "z=9"}, {"[s]", ";c=1", "z=9"}},
      {"two headers of one name make one section", {"[s]", "b=1", "[t]", "x=1", "[s]", "a=2"}, {"[s]", "a=2", "b=1", "[t]", "x=1"}},
      {"a repeated key is kept twice", {"[s]", "k=1", "k=2"}, {"[s]", "k=1", "k=2"}},
      {"a carriage return ending a line is its line end", {"[S]\r", "k=v\r"}, {"[S]", "k=v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case writes to the same name, so each one also replaces the text before it. The last
    // case's text stays stored and is what the check after the engine configuration reads.
    ASSERT_TRUE(mgr_->SetConfiguration("cfg", Nim::ds, Seq(c.in)));
    EXPECT_EQ(Lines(mgr_->GetConfiguration("cfg", Nim::ds)), c.out);
  }
  // The two classes keep their configurations apart.
  EXPECT_TRUE(Lines(mgr_->GetConfiguration("cfg", Nim::se)).empty());
  ASSERT_TRUE(mgr_->SetConfiguration("cfg", Nim::se, Seq({"[engine]", "k=1"})));
  EXPECT_EQ(Lines(mgr_->GetConfiguration("cfg", Nim::se)), (std::vector<std::string>{"[engine]", "k=1"}));
  EXPECT_EQ(Lines(mgr_->GetConfiguration("cfg", Nim::ds)), (std::vector<std::string>{"[S]", "k=v"}));

  // No lines deletes the configuration.
  ASSERT_TRUE(mgr_->SetConfiguration("cfg", Nim::ds, Seq({})));
  EXPECT_TRUE(Lines(mgr_->GetConfiguration("cfg", Nim::ds)).empty());
  EXPECT_TRUE(Lines(mgr_->GetConfigurationExp("cfg", Nim::ds)).empty());
  EXPECT_TRUE(Lines(mgr_->GetConfiguration("never stored", Nim::ds)).empty());
  EXPECT_TRUE(mgr_->DeleteConfiguration("never stored", Nim::ds));

  // B is stored twice but listed once. Names sort by byte value: capitals first, then the
  // underscore, then small letters, giving B, O'Neil, _x, a.
  for (const char* name : {"a", "B", "_x", "O'Neil", "B"}) ASSERT_TRUE(mgr_->SetConfiguration(name, Nim::ds, Seq({"[s]", "k=v"})));
  EXPECT_EQ(Lines(mgr_->ListConfigurations(Nim::ds)), (std::vector<std::string>{"B", "O'Neil", "_x", "a"}));
  EXPECT_EQ(Lines(mgr_->ListConfigurations(Nim::se)), (std::vector<std::string>{"cfg"}));
  EXPECT_TRUE(MessageLog::Get().Lines().empty()) << ::testing::PrintToString(MessageLog::Get().Lines());
}

TEST_F(ConfigMgrTest, TheWorkedExampleExpandsThroughTheStore) {
  // DSM1 is stored before the configurations it includes, so storing does not need them to exist;
  // they are looked up on expansion.
  ASSERT_TRUE(mgr_->SetConfiguration("DSM1", Nim::ds,
                                     Seq({"[_Includes_]", "1=BASE", "[classes]", "class1=user", "[connection]", "host=beta"})));
  ASSERT_TRUE(mgr_->SetConfiguration(
      "BASE", Nim::ds,
      Seq({"[_MergeIncludes_]", "a=EXTRA", "[classes]", "class1=person", "[connection]", "host=alpha", "port=389"})));
  ASSERT_TRUE(mgr_->SetConfiguration("EXTRA", Nim::ds,
                                     Seq({"[classes]", "class1=group", "class2=device", "[connection]", "port=636"})));
  // EXTRA overrides BASE: port becomes 636 and class1 becomes group, so person appears nowhere.
  // DSM1 then wins over that result for host, giving beta, while in classes its own entry comes
  // first and the included ones follow, renumbered: user, group, device.
  EXPECT_EQ(Lines(mgr_->GetConfigurationExp("DSM1", Nim::ds)),
            (std::vector<std::string>{"[classes]", "class1=user", "class2=group", "class3=device", "[connection]",
                                      "host=beta", "port=636"}));
  // Includes are looked up in the configuration's own class.
  EXPECT_TRUE(Lines(mgr_->GetConfigurationExp("DSM1", Nim::se)).empty());
}

// Through the store: a base named by 300 includes is read once, and a list
// over its cap is refused with its reason, never handed out cut short.
TEST_F(ConfigMgrTest, ManyIncludesOfOneBaseExpandAtOnceAndAListOverItsCapIsRefused) {
  std::vector<std::string> base = {"[big]"};
  for (int i = 0; i < 2000; ++i) base.push_back("key" + std::to_string(i) + "=value");
  ASSERT_TRUE(mgr_->SetConfiguration("BASE", Nim::ds, Seq(base)));
  std::vector<std::string> many = {"[_Includes_]"};
  for (int i = 0; i < 300; ++i) many.push_back("i" + std::to_string(i) + "=BASE");
  ASSERT_TRUE(mgr_->SetConfiguration("MANY", Nim::ds, Seq(many)));
  const auto start = std::chrono::steady_clock::now();
  // One header and 2000 keys make 2001 lines, so the include section itself is not in the output
  // and 300 includes of the same base do not repeat its keys.
  EXPECT_EQ(Lines(mgr_->GetConfigurationExp("MANY", Nim::ds)).size(), 2001u);
  // Generous: one read of each configuration takes a small fraction of this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The 300 existing includes, this one and the 700 from i300 to i999 make 1001, one more than the
  // limit.
  many.push_back("last=BASE");
  for (int i = 300; i < 1000; ++i) many.push_back("i" + std::to_string(i) + "=BASE");
  ASSERT_TRUE(mgr_->SetConfiguration("MANY", Nim::ds, Seq(many)));
  MessageLog::Get().Clear();
  EXPECT_THROW(Lines(mgr_->GetConfigurationExp("MANY", Nim::ds)), CORBA::IMP_LIMIT);
  EXPECT_THAT(MessageLog::Get().Lines(),
              ElementsAre("Configuration MANY names 1001 includes; at most 1000 are expanded."));
  std::string refusal;
  // This call reports the refusal through a null result and the string, where GetConfigurationExp
  // throws. Both give the same wording.
  EXPECT_EQ(mgr_->ExpandedConfiguration("MANY", Nim::ds, &refusal), nullptr);
  EXPECT_EQ(refusal, "Configuration MANY names 1001 includes; at most 1000 are expanded.");
}

TEST_F(ConfigMgrTest, AFailedSetConfigurationLeavesTheOldTextWhole) {
  ASSERT_TRUE(mgr_->SetConfiguration("cfg", Nim::ds, Seq({"[s]", "k1=old", "k2=old"})));
  db_->Execute(
      "CREATE TRIGGER third_row BEFORE INSERT ON Configurations_DSM WHEN NEW.Key = 'k3' "
      "BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
  MessageLog::Get().Clear();
  // The insert of k3 fails after the old rows were deleted and k1 and k2 were written anew.
  // Reading back both old values shows that all of it was rolled back.
  EXPECT_FALSE(mgr_->SetConfiguration("cfg", Nim::ds, Seq({"[s]", "k1=new", "k2=new", "k3=new", "k4=new"})));
  EXPECT_THAT(MessageLog::Get().Lines(), ElementsAre(HasSubstr("forced failure")));
  EXPECT_EQ(Lines(mgr_->GetConfiguration("cfg", Nim::ds)), (std::vector<std::string>{"[s]", "k1=old", "k2=old"}));
}

TEST_F(ConfigMgrTest, AnUnreachableStoreGivesNoConfiguration) {
  auto broken = MakeServant(BrokenConnect());
  MessageLog::Get().Clear();
  EXPECT_THROW(Lines(broken->GetConfiguration("cfg", Nim::ds)), CORBA::PERSIST_STORE);
  EXPECT_THAT(MessageLog::Get().Lines(), ElementsAre("Could not open Configuration database!",
                                                     "Could not get configuration: DB error."));
  EXPECT_THROW(Lines(broken->GetConfigurationExp("cfg", Nim::ds)), CORBA::PERSIST_STORE);
  // ExpandedConfiguration gives null for an unreachable store instead of throwing, and may be
  // called without a place for the reason. Callers have to check for null.
  EXPECT_EQ(broken->ExpandedConfiguration("cfg", Nim::ds), nullptr);
  EXPECT_THROW(Lines(broken->ListConfigurations(Nim::ds)), CORBA::PERSIST_STORE);
  EXPECT_FALSE(broken->SetConfiguration("cfg", Nim::ds, Seq({"[s]", "k=v"})));
  EXPECT_FALSE(broken->DeleteConfiguration("cfg", Nim::ds));
}

// Readers share one connection while a writer replaces the text: each read
// is the old text or the new one.
TEST_F(ConfigMgrTest, ReadersSeeTheOldOrTheNewTextNeverAPart) {
  std::vector<std::string> a = {"[s]"};
  std::vector<std::string> b = {"[s]"};
  for (int i = 0; i < 40; ++i) {
    // Starting at 100 keeps every number at three digits, so the byte order of the keys equals the
    // order built here. With plain numbers k10 would sort before k2 and a whole read would not
    // equal the vector.
    a.push_back("k" + std::to_string(100 + i) + "=a");
    b.push_back("k" + std::to_string(100 + i) + "=b");
  }
  ASSERT_TRUE(mgr_->SetConfiguration("cfg", Nim::ds, Seq(a)));
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (writing.load()) {
        try {
          const auto got = Lines(mgr_->GetConfigurationExp("cfg", Nim::ds));
          // A mixture of both texts, a shortened one or an empty one all count as torn. An
          // exception counts too, so a read that fails during a write also fails the test.
          if (got != a && got != b) ++torn;
          ++reads;
        } catch (const CORBA::Exception&) {
          ++torn;
        }
      }
    });
  }
  // The store starts with a, so round 0 writes b and the rounds alternate from there; every write
  // really changes the text.
  for (int round = 0; round < 20; ++round) EXPECT_TRUE(mgr_->SetConfiguration("cfg", Nim::ds, Seq(round % 2 ? a : b)));
  // Cleared only after the last write, so the readers keep running across all twenty replacements
  // and then leave their loops and can be joined.
  writing = false;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0) << ::testing::PrintToString(MessageLog::Get().Lines());
  // Without any completed read the torn count would be zero for no reason, so at least one is
  // required.
  EXPECT_GT(reads.load(), 0);
}

// A monitor whose first type check fails, as one that is still starting.
class SlowStartingMonitor : public POA_vizideru::monitor {
 public:
  CORBA::Boolean _is_a(const char* id) override {
    // Only the first check throws; later ones get the real answer. The counter is atomic because
    // calls may arrive on an ORB thread while the test reads it.
    if (checks_++ == 0) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    return POA_vizideru::monitor::_is_a(id);
  }
  void SendMessage(const char*) override {}
  CORBA::Short RegisterListener(vizideru::listener_ptr receiver, CORBA::Short) override {
    registered_at_ = std::chrono::steady_clock::now();
    // The caller keeps ownership of the reference it passes in, so a duplicate is needed to use
    // the listener after this call returns.
    receiver_ = vizideru::listener::_duplicate(receiver);
    return 7;
  }
  void UnregisterListener(CORBA::Short) override {}

  std::atomic<int> checks_{0};
  std::chrono::steady_clock::time_point registered_at_;
  vizideru::listener_var receiver_;
};

TEST(ConfigMgrMonitorTest, AMonitorWhoseFirstNarrowFailsIsRegisteredAfterThePause) {
  nim::test::NamingService names;
  CORBA::ORB_ptr orb = nim::test::TestOrb();
  PortableServer::POA_ptr root = nim::test::RootPoa();
  CORBA::PolicyList policies;
  // With USER_ID the test chooses the object ID itself, so the activated servant and the
  // separately created reference can both use "monitor".
  policies.length(1);
  policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
  PortableServer::POAManager_var manager = root->the_POAManager();
  PortableServer::POA_var poa = root->create_POA("ConfigMgrMonitorTest", manager.in(), policies);

  PortableServer::Servant_var<SlowStartingMonitor> monitor = new SlowStartingMonitor;
  PortableServer::ObjectId_var monitor_id = PortableServer::string_to_ObjectId("monitor");
  poa->activate_object_with_id(monitor_id.in(), monitor.in());
  // A reference that does not say its type, so that narrowing has to ask.
  CORBA::Object_var untyped = poa->create_reference_with_id(monitor_id.in(), "IDL:omg.org/CORBA/Object:1.0");
  CORBA::Object_var root_context = nim::test::Resolve(names.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root_context);
  orb::BindName(context.in(), "Monitor", untyped.in());

  ConfigMgrSettings settings = Settings(SandboxConnect());
  // The pause is long enough to be measured: registration earlier than 600 ms after the start
  // would mean that the retry did not wait.
  settings.narrow_retry_pause = std::chrono::milliseconds(600);
  const auto start = std::chrono::steady_clock::now();
  {
    // The constructor resolves the monitor, retries the narrow and registers, so everything
    // checked next is already settled when it returns. The ID is the 7 that RegisterListener gave
    // back.
    ConfigMgr_impl mgr(orb, context.in(), poa.in(), settings);
    EXPECT_EQ(mgr.listener_id(), 7);
    EXPECT_GE(monitor->checks_.load(), 2);
    EXPECT_GE(monitor->registered_at_ - start, std::chrono::milliseconds(600));
    ASSERT_FALSE(CORBA::is_nil(monitor->receiver_));

    // What the monitor hands the registered listener is what GetGWMessages shows.
    vizideru::msgList batch;
    batch.length(1);
    batch[0] = "-W: a warning";
    monitor->receiver_->ReceiveMessages(batch);
    Nim::SeqStr_var messages;
    // Polls for up to 100 * 20 ms, about two seconds, so the message need not be visible as soon
    // as ReceiveMessages returns. Assigning to the _var frees the previous list on each pass.
    for (int i = 0; i < 100; ++i) {
      messages = mgr.GetGWMessages();
      if (messages->length() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(messages->length(), 1u);
    EXPECT_STREQ(messages[0].in(), "-W: a warning");
  }
  // The inner scope has ended, so the servant was destroyed while the POA and the monitor were
  // still usable. Only then is the POA taken down, waiting for requests in progress.
  poa->destroy(true, true);
}

}  // namespace
}  // namespace nim::admin

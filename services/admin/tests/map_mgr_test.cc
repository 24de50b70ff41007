/*
 * Checks that type definitions stored through MapMgr_impl come back complete, are replaced and
 * deleted by name, and survive a failed replacement. Type() builds the definitions that go in, and
 * Listed() turns the stored state into short strings, so most tests are a series of changes with a
 * listing after each. A second connection, db_, sets up what the manager itself does not write,
 * such as a second version or a trigger. FreshAdminTables() must run before a test touches the
 * manager, since the tables are shared.
 */
#include "admin/config/map_mgr_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admin_tables.h"

namespace nim::admin {
namespace {

using test::FreshAdminTables;
using test::SandboxConnect;

Nim::GWTypeDef Type(const std::string& name, const std::string& version,
                    std::vector<std::pair<std::string, bool>> attributes) {
  Nim::GWTypeDef def;
  def.typeName = name.c_str();
  def.version = version.c_str();
  def.nativeType = ("native-" + name).c_str();
  def.nativeVersion = ("nv" + version).c_str();
  def.owner = "owner";
  // A CORBA sequence has to be given its length before its elements are assigned.
  def.gwAttributes.length(static_cast<CORBA::ULong>(attributes.size()));
  for (size_t i = 0; i < attributes.size(); ++i) {
    def.gwAttributes[static_cast<CORBA::ULong>(i)].attribName = attributes[i].first.c_str();
    def.gwAttributes[static_cast<CORBA::ULong>(i)].bKey = attributes[i].second;
  }
  // Both flags are set on purpose: Listed() expects them false, which shows that they are not
  // stored with the type.
  def.bDirty = true;
  def.bDeleted = true;
  return def;
}

// "name/version: attr*,attr" per listed type, keys starred.
std::vector<std::string> Listed(MapMgr_impl& mgr) {
  // The _var owns the returned sequence and frees it at the end of the function.
  Nim::GWTypeDefSeq_var list = mgr.ListGWTypes();
  std::vector<std::string> out;
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    const Nim::GWTypeDef& def = list[i];
    EXPECT_FALSE(def.bDirty);
    EXPECT_FALSE(def.bDeleted);
    EXPECT_EQ(std::string(def.nativeType.in()), "native-" + std::string(def.typeName.in()));
    std::string text = std::string(def.typeName.in()) + "/" + def.version.in() + ":";
    for (CORBA::ULong a = 0; a < def.gwAttributes.length(); ++a) {
      text += (a ? "," : "") + std::string(def.gwAttributes[a].attribName.in()) + (def.gwAttributes[a].bKey ? "*" : "");
    }
    out.push_back(text);
  }
  return out;
}

class MapMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = FreshAdminTables(); }
  std::unique_ptr<odbc::Connection> db_;
  // Members are constructed before SetUp() runs, so the manager exists before the tables are
  // created anew and must not depend on them at construction.
  MapMgr_impl mgr_{SandboxConnect()};
};

TEST_F(MapMgrTest, VersionsAreListedApartAndReplacedByName) {
  EXPECT_TRUE(Listed(mgr_).empty());
  ASSERT_TRUE(mgr_.SetGWType(Type("person", "1", {{"sn", false}, {"cn", true}})));
  ASSERT_TRUE(mgr_.SetGWType(Type("phone", "1", {})));
  // A second version of one name needs two rows, which only another tool writes.
  db_->Execute("INSERT INTO GWTypeDefs VALUES ('person', '2', 'native-person', 'nv2', 'owner')");
  db_->Execute("INSERT INTO GWAttributes VALUES ('person', '2', 'mail', NULL, 1)");
  // The attributes were given as sn, cn and are listed as cn, sn, so the order of the request is
  // not kept.
  EXPECT_EQ(Listed(mgr_), (std::vector<std::string>{"person/1:cn*,sn", "person/2:mail*", "phone/1:"}));

  // Replacing goes by name alone: both stored versions and their attributes disappear, although
  // only version 2 is given.
  ASSERT_TRUE(mgr_.SetGWType(Type("person", "2", {{"uid", true}})));
  EXPECT_EQ(Listed(mgr_), (std::vector<std::string>{"person/2:uid*", "phone/1:"}));

  // Deleting a name that is not stored counts as success.
  EXPECT_TRUE(mgr_.DeleteGWType("absent"));
  EXPECT_TRUE(mgr_.DeleteGWType("person"));
  EXPECT_EQ(Listed(mgr_), (std::vector<std::string>{"phone/1:"}));
}

TEST_F(MapMgrTest, QuotedNamesAreValuesNotStatementText) {
  // Pasted into a DELETE, this name would end its own quotes and make the condition true for every
  // row. That "plain" is still listed after the delete shows it was compared as a value.
  const std::string quoted = "O'Neil' OR '1'='1";
  ASSERT_TRUE(mgr_.SetGWType(Type("plain", "1", {{"a", false}})));
  ASSERT_TRUE(mgr_.SetGWType(Type(quoted, "1'", {{"it's", true}})));
  EXPECT_EQ(Listed(mgr_), (std::vector<std::string>{quoted + "/1':it's*", "plain/1:a"}));
  ASSERT_TRUE(mgr_.DeleteGWType(quoted.c_str()));
  EXPECT_EQ(Listed(mgr_), (std::vector<std::string>{"plain/1:a"}));
}

TEST_F(MapMgrTest, AFailedReplaceKeepsTheStoredType) {
  ASSERT_TRUE(mgr_.SetGWType(Type("person", "1", {{"sn", false}})));
  db_->Execute("CREATE TRIGGER refuse BEFORE INSERT ON GWAttributes WHEN NEW.AttributeName = 'bad' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger lets "ok" in and refuses "bad", so the replacement fails as a whole. The listing
  // must then show version 1 with sn, not a mixture of old and new rows.
  EXPECT_FALSE(mgr_.SetGWType(Type("person", "2", {{"ok", false}, {"bad", false}})));
  EXPECT_EQ(Listed(mgr_), (std::vector<std::string>{"person/1:sn"}));
}

TEST_F(MapMgrTest, GetAnswersAnEmptyDefinition) {
  ASSERT_TRUE(mgr_.SetGWType(Type("person", "1", {{"sn", false}})));
  Nim::GWTypeDef_var def = mgr_.GetGWType("person");
  // The answer is empty even for a stored name, so it cannot be used to find out whether a type
  // exists; ListGWTypes can.
  EXPECT_STREQ(def->typeName.in(), "");
  EXPECT_EQ(def->gwAttributes.length(), 0u);
}

TEST(MapMgrStoreTest, AnUnreadableDatabaseRaisesPersistStore) {
  MapMgr_impl mgr(test::BrokenConnect());
  try {
    Nim::GWTypeDefSeq_var list = mgr.ListGWTypes();
    FAIL() << "listed " << list->length();
  } catch (const CORBA::PERSIST_STORE& e) {
    EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
  }
  // Changes report an unreadable database by returning false, whereas listing has to raise,
  // because an empty list would look like a database without types.
  EXPECT_FALSE(mgr.SetGWType(Type("t", "1", {})));
  EXPECT_FALSE(mgr.DeleteGWType("t"));
}

}  // namespace
}  // namespace nim::admin

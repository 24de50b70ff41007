/*
 * Runs the security manager against a real table in a sandbox database and checks logins,
 * listings, changes and failures. Profiles go in through addUserProfile, which stores name,
 * password and rights as scrambled columns, the password hashed first. The checks then read them
 * back either through the manager or as raw rows. A second manager built on the same table stands
 * in for a restart, since it can know just what was stored. The last test exercises the password
 * hash functions alone, without a database.
 */
#include "admin/security/security_mgr_impl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "admin/db/record_sets.h"
#include "admin/security/password_hash.h"
#include "admin/security/scrambler.h"
#include "admin_tables.h"

namespace nim::admin {
namespace {

using test::FreshAdminTables;
using test::SandboxConnect;

// Few iterations: the tests check the logic, not the cost.
constexpr int kIterations = 100;

// Both flags start out true, so a test can tell a login that cleared them from one that left the
// profile untouched.
Nim::UserProfile Profile(const std::string& user, const std::string& pwd, std::vector<std::string> rights = {}) {
  Nim::UserProfile p;
  p.user = user.c_str();
  p.pwd = pwd.c_str();
  p.rights.length(static_cast<CORBA::ULong>(rights.size()));
  for (size_t i = 0; i < rights.size(); ++i) p.rights[static_cast<CORBA::ULong>(i)] = rights[i].c_str();
  p.bDirty = true;
  p.bDeleted = true;
  return p;
}

std::vector<std::string> Rights(const Nim::UserProfile& p) {
  std::vector<std::string> out;
  for (CORBA::ULong i = 0; i < p.rights.length(); ++i) out.emplace_back(p.rights[i].in());
  return out;
}

std::vector<std::string> ListedUsers(SecurityMgr_impl& mgr) {
  Nim::UserProfileSeq_var list = mgr.listProfiles();
  std::vector<std::string> users;
  for (CORBA::ULong i = 0; i < list->length(); ++i) users.emplace_back(list[i].user.in());
  return users;
}

// login changes the profile it is given, so this works on a local one and keeps just the answer.
bool LogsIn(SecurityMgr_impl& mgr, const std::string& user, const std::string& pwd) {
  Nim::UserProfile p = Profile(user, pwd);
  return mgr.login(p);
}

// The tables are made anew before each test, so no profile carries over. Managers and row reads
// open their own connections, while db_ is kept for tests that alter the schema directly.
class SecurityMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = FreshAdminTables(); }
  std::unique_ptr<SecurityMgr_impl> Make() { return std::make_unique<SecurityMgr_impl>(SandboxConnect(), kIterations); }
  std::vector<BinDatRow> Rows() { return CBinDat(SandboxConnect()).Select(); }
  std::unique_ptr<odbc::Connection> db_;
};

TEST_F(SecurityMgrTest, LoginMatchesExactlyAndAnswersTheStoredRights) {
  auto mgr = Make();
  EXPECT_FALSE(LogsIn(*mgr, "admin", "secret"));  // empty table
  // An empty right is dropped on the way through storage: a, b, "", c comes back as a, b, c. The
  // bar separates stored rights, so the single right "x|y" of the next user comes back as two, x
  // and y.
  ASSERT_TRUE(mgr->addUserProfile(Profile("admin", "secret", {"a", "b", "", "c"})));
  ASSERT_TRUE(mgr->addUserProfile(Profile("ops", "pa\xC3\x9F", {"x|y"})));
  mgr = Make();  // what was stored, not what was kept in memory

  struct Case {
    const char* user;
    const char* pwd;
    bool ok;
    std::vector<std::string> rights;
  } cases[] = {
      {"admin", "secret", true, {"a", "b", "c"}},
      {"ops", "pa\xC3\x9F", true, {"x", "y"}},
      {"Admin", "secret", false, {}},
      {"admin", "Secret", false, {}},
      {"admin", "", false, {}},
      {"admin", "secret ", false, {}},
      {"nobody", "secret", false, {}},
  };
  for (const Case& c : cases) {
    // The marker right differs from the stored ones, so its presence afterwards shows whether
    // login replaced the list.
    Nim::UserProfile p = Profile(c.user, c.pwd, {"sent=1"});
    EXPECT_EQ(mgr->login(p), c.ok) << c.user << "/" << c.pwd;
    EXPECT_STREQ(p.user.in(), c.user);
    EXPECT_STREQ(p.pwd.in(), c.pwd);
    if (c.ok) {
      EXPECT_EQ(Rights(p), c.rights);
      EXPECT_FALSE(p.bDirty);
      EXPECT_FALSE(p.bDeleted);
    } else {
      // Left as it came.
      EXPECT_EQ(Rights(p), std::vector<std::string>{"sent=1"});
      EXPECT_TRUE(p.bDirty);
    }
  }
}

TEST_F(SecurityMgrTest, ListingAndTableNeverShowPasswordsOrNames) {
  auto mgr = Make();
  ASSERT_TRUE(mgr->addUserProfile(Profile("operator7", "hunter2pw", {"Sync=1"})));
  Nim::UserProfileSeq_var list = mgr->listProfiles();
  ASSERT_EQ(list->length(), 1u);
  EXPECT_STREQ(list[0].pwd.in(), "");
  EXPECT_EQ(Rights(list[0]), std::vector<std::string>{"Sync=1"});
  EXPECT_FALSE(list[0].bDirty);

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  for (const std::string& column : {rows[0].USEC, rows[0].PSEC, rows[0].RSEC}) {
    for (const char* plain : {"operator7", "hunter2pw", "Sync=1"}) EXPECT_EQ(column.find(plain), std::string::npos);
  }
  // Unscramble works in place, hence the copy. Removing the scrambling must reveal a hash, not the
  // password, because the scrambling is reversible without any secret from the caller.
  std::string psec = rows[0].PSEC;
  CScrambler().Unscramble(psec);
  EXPECT_TRUE(IsPasswordHash(psec));
  EXPECT_EQ(psec.find("hunter2pw"), std::string::npos);
}

TEST_F(SecurityMgrTest, ChangesKeepPositionsAndPasswords) {
  auto mgr = Make();
  ASSERT_TRUE(mgr->addUserProfile(Profile("a", "pa")));
  ASSERT_TRUE(mgr->addUserProfile(Profile("b", "pb")));
  ASSERT_TRUE(mgr->addUserProfile(Profile("c", "pc")));
  // Re-adding keeps the place; an empty password (as listed) keeps the password.
  ASSERT_TRUE(mgr->addUserProfile(Profile("b", "", {"new"})));
  EXPECT_EQ(ListedUsers(*mgr), (std::vector<std::string>{"a", "b", "c"}));
  mgr = Make();
  EXPECT_EQ(ListedUsers(*mgr), (std::vector<std::string>{"a", "b", "c"}));
  // The old password still works on a manager that read the table, so the empty one above was not
  // stored in its place.
  Nim::UserProfile b = Profile("b", "pb");
  ASSERT_TRUE(mgr->login(b));
  EXPECT_EQ(Rights(b), std::vector<std::string>{"new"});
  // A new password replaces the old one.
  ASSERT_TRUE(mgr->addUserProfile(Profile("b", "pb2")));
  EXPECT_FALSE(LogsIn(*mgr, "b", "pb"));
  EXPECT_TRUE(LogsIn(*mgr, "b", "pb2"));
  // A new user without a password is refused.
  EXPECT_FALSE(mgr->addUserProfile(Profile("d", "")));
  EXPECT_EQ(ListedUsers(*mgr), (std::vector<std::string>{"a", "b", "c"}));

  // Removing an unknown user answers false and writes nothing.
  const auto before = Rows();
  // Names are matched by case here too: "B" is unknown although "b" exists.
  EXPECT_FALSE(mgr->removeUserProfile(Profile("B", "")));
  const auto after = Rows();
  // Stops the test on a size mismatch, which keeps before[i] in range below.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].PSEC, before[i].PSEC);
  EXPECT_TRUE(mgr->removeUserProfile(Profile("a", "wrong password is not looked at")));
  EXPECT_EQ(ListedUsers(*Make()), (std::vector<std::string>{"b", "c"}));
}

TEST_F(SecurityMgrTest, AFailedRewriteLeavesTheEarlierProfiles) {
  auto mgr = Make();
  ASSERT_TRUE(mgr->addUserProfile(Profile("admin", "one", {"all"})));
  ASSERT_TRUE(mgr->addUserProfile(Profile("ops", "two")));
  // The database refuses one row: the rewrite fails after its delete.
  std::string blocked;
  // Scrambling depends on position alone, so this yields the same bytes the manager will store for
  // that name. They are spelled as hex for the SQL blob literal.
  for (const char c : ScrambleField("intruder")) {
    char hex[3];
    // The cast stops a negative char from being sign-extended: byte e9 would otherwise format as
    // ffffffe9 and be cut to "ff". Two digits and the terminator fill the buffer.
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
    blocked += hex;
  }
  // The WHEN clause limits the refusal to this one name, so the other profiles can still be
  // inserted during the rewrite.
  db_->Execute("CREATE TRIGGER refuse BEFORE INSERT ON SEC WHEN NEW.USEC = X'" + blocked +
               "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(mgr->addUserProfile(Profile("intruder", "x")));
  EXPECT_FALSE(LogsIn(*mgr, "intruder", "x"));
  // The failed add must leave no trace in the running manager either; the new manager below then
  // checks the table itself.
  EXPECT_EQ(ListedUsers(*mgr), (std::vector<std::string>{"admin", "ops"}));

  mgr = Make();  // a restart
  EXPECT_TRUE(LogsIn(*mgr, "admin", "one"));
  EXPECT_TRUE(LogsIn(*mgr, "ops", "two"));
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(SecurityMgrTest, OlderPlainPasswordsAreHashedAtTheNextRewrite) {
  // Written past the manager, so the password is scrambled but not hashed, which login must still
  // accept.
  CBinDat(SandboxConnect()).Add(BinDatRow{ScrambleField("old"), ScrambleField("plain"), ScrambleField("r1|r2")});
  auto mgr = Make();
  Nim::UserProfile p = Profile("old", "plain");
  ASSERT_TRUE(mgr->login(p));
  EXPECT_EQ(Rights(p), (std::vector<std::string>{"r1", "r2"}));
  // Adding a different user is enough, because a change rewrites the other rows as well.
  ASSERT_TRUE(mgr->addUserProfile(Profile("new", "pw")));
  // Row 0 is still the old user, as a rewrite keeps the order.
  std::string psec = Rows().at(0).PSEC;
  CScrambler().Unscramble(psec);
  EXPECT_TRUE(IsPasswordHash(psec));
  EXPECT_TRUE(LogsIn(*Make(), "old", "plain"));
}

TEST_F(SecurityMgrTest, AnUnreadableTableGivesNoProfiles) {
  db_->Execute("DROP TABLE SEC");
  // Building the manager must not throw although its table is gone.
  auto mgr = Make();
  EXPECT_FALSE(LogsIn(*mgr, "admin", "secret"));
  Nim::UserProfileSeq_var list = mgr->listProfiles();
  EXPECT_EQ(list->length(), 0u);
  EXPECT_FALSE(mgr->addUserProfile(Profile("admin", "secret")));
  // The profile that could not be stored must not be usable from memory.
  EXPECT_FALSE(LogsIn(*mgr, "admin", "secret"));
}

TEST(PasswordHashTest, MalformedStoredFormsNeverMatch) {
  const std::string good = HashPassword("pw", 10);
  ASSERT_TRUE(VerifyPassword("pw", good));
  // Each form breaks in a different way: empty, no prefix, nothing after the prefix, a count of
  // zero, zz where digits belong, a count beyond 32 bits, and a good form cut by one character.
  for (const std::string& bad : {std::string(""), std::string("pw"), std::string("$pbkdf2-sha256$"),
                                 std::string("$pbkdf2-sha256$0$00$00"), std::string("$pbkdf2-sha256$10$zz$00"),
                                 std::string("$pbkdf2-sha256$99999999999$00$00"), good.substr(0, good.size() - 1)}) {
    EXPECT_FALSE(VerifyPassword("pw", bad)) << bad;
  }
  // Equal passwords give different stored forms, so they must be checked with VerifyPassword and
  // not by comparing strings.
  EXPECT_NE(HashPassword("pw", 10), good);  // salted
}

}  // namespace
}  // namespace nim::admin

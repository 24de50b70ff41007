// The macro store over the macro tables: whole macros round-trip and are
// replaced whole, names with quotes are data, a save that fails half-way
// keeps the stored macro, and a missing data source shows its message.
#include "profile_store.h"

#include <gtest/gtest.h>

#include "macro_items.h"
#include "macro_test_db.h"
#include "recording_prompt.h"

namespace nim::varnel {
namespace {

using testing::MacroTestDb;

using testing::Macro;

using testing::MacroItem;

// Compares what the store keeps of an item.
std::string Text(const ActionProfile& p) {
  // An item with number 2, action 2 and three arguments becomes "2 2 DSM/D1 [user] [group] [user]"
  // on a line of its own. Order and repeats show in the text, so comparing two texts compares
  // those as well. A profile without name, description or items gives "|".
  std::string text = p.name + "|" + p.description;
  for (const ActionItem& i : p.items) {
    text += "\n" + std::to_string(i.idNumber) + " " + std::to_string(i.actionCode) + " " + i.deviceClass + "/" +
            i.deviceName + (i.critical ? " critical" : "");
    for (const std::string& a : i.args) text += " [" + a + "]";
  }
  return text;
}

// tables_ is declared first, so it is set up before store_ is built and is destroyed after it.
class ProfileStoreTest : public ::testing::Test {
 protected:
  MacroTestDb tables_;
  testing::RecordingPrompt prompt_;
  CProfileStore store_{prompt_, MacroTestDb::DataSource()};
};

TEST_F(ProfileStoreTest, AMacroRoundTripsAndASecondSaveReplacesItWhole) {
  // The numbers 3, 1, 2 are out of order on purpose, and "user" comes twice among the arguments of
  // one item: a store that sorted or removed duplicates would fail here.
  const ActionProfile first =
      Macro("Nightly", "restart the road",
            {MacroItem(3, 3, "DSM", "D1", false), MacroItem(1, 0, "Sync. Engine", "SE1", true),
             MacroItem(2, 2, "DSM", "D1", false, {"user", "group", "user"})});
  ASSERT_TRUE(store_.SaveProfile(first));
  // Items in the order read, arguments in theirs; the store does not sort.
  EXPECT_EQ(Text(store_.LoadProfile("Nightly")), Text(first));

  // Shares no item number with the first macro, so rows left over from that one would not be
  // overwritten by chance. They would show in the counts below, which must all be 1.
  const ActionProfile second = Macro("Nightly", "shorter", {MacroItem(7, 5, "DSM", "D2", false, {"True"})});
  ASSERT_TRUE(store_.SaveProfile(second));
  EXPECT_EQ(Text(store_.LoadProfile("Nightly")), Text(second));
  EXPECT_EQ(tables_.Count("Profiles"), 1);
  EXPECT_EQ(tables_.Count("ProfileItem"), 1);
  EXPECT_EQ(tables_.Count("Arguments"), 1);
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(ProfileStoreTest, IsStoredAnswersByTheExactName) {
  ASSERT_TRUE(store_.SaveProfile(Macro("Restart", "", {})));
  // The answer has three states: yes, no and not known. Comparing with a filled optional makes
  // sure that an unknown answer does not pass for "no".
  EXPECT_EQ(store_.IsStored("Restart"), std::optional<bool>(true));
  EXPECT_EQ(store_.IsStored("Other"), std::optional<bool>(false));
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(ProfileStoreTest, EmptyNamesEmptyMacrosAndUnknownNames) {
  // A macro without a name is refused before anything is written, and without a message, as the
  // check of the prompt at the end confirms.
  EXPECT_FALSE(store_.SaveProfile(Macro("", "nameless", {MacroItem(1, 0, "DSM", "D1", false)})));
  EXPECT_EQ(tables_.ProfileWrites(), 0);

  ASSERT_TRUE(store_.SaveProfile(Macro("Empty", "no items", {})));
  EXPECT_EQ(tables_.Count("Profiles"), 1);
  EXPECT_EQ(tables_.Count("ProfileItem"), 0);
  EXPECT_EQ(Text(store_.LoadProfile("Empty")), "Empty|no items");

  // Unknown: the empty profile, which callers tell by its name.
  EXPECT_EQ(Text(store_.LoadProfile("Nobody")), "|");
  // Deleting a name that is not stored counts as success.
  EXPECT_TRUE(store_.DeleteProfile(Macro("Nobody", "", {})));
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(ProfileStoreTest, QuotesInNamesAreDataEverywhere) {
  // Puts a quote in each text that is stored: name, description, device name and argument.
  const ActionProfile quoted = Macro("O'Brien's", "it's his", {MacroItem(1, 4, "DSM", "D'1", false, {"a'b"})});
  ASSERT_TRUE(store_.SaveProfile(quoted));
  // The bystander: its row and its argument "kept" have to survive both deletions below.
  ASSERT_TRUE(store_.SaveProfile(Macro("Other", "x", {MacroItem(1, 0, "DSM", "D1", false, {"kept"})})));
  EXPECT_EQ(Text(store_.LoadProfile("O'Brien's")), Text(quoted));
  EXPECT_EQ(store_.ListProfiles(), (std::vector<std::string>{"O'Brien's:it's his", "Other:x"}));
  ASSERT_TRUE(store_.DeleteProfile(quoted));
  EXPECT_EQ(store_.ListProfiles(), (std::vector<std::string>{"Other:x"}));
  // A name that would end the quoted text of a statement deletes nothing else.
  EXPECT_TRUE(store_.DeleteProfile(Macro("x' OR '1'='1", "", {})));
  // The one argument left is "kept". The argument "a'b" went with its macro, and the last
  // deletion, which matched no name, removed nothing.
  EXPECT_EQ(tables_.Count("Arguments"), 1);
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(ProfileStoreTest, ListsByNameAndKeepsColonsOfTheDescription) {
  // Saved as b and then a, listed as a and then b. In "b:at 10:30: restart" the first colon ends
  // the name and the later ones belong to the description.
  ASSERT_TRUE(store_.SaveProfile(Macro("b", "at 10:30: restart", {})));
  ASSERT_TRUE(store_.SaveProfile(Macro("a", "", {})));
  EXPECT_EQ(store_.ListProfiles(), (std::vector<std::string>{"a:", "b:at 10:30: restart"}));
}

TEST_F(ProfileStoreTest, ItemsOfOneNumberShareTheirArguments) {
  // Both items have number 1. Loading therefore gives each of them both arguments, "user" and
  // "group", although each was saved with one.
  ASSERT_TRUE(store_.SaveProfile(
      Macro("Twice", "", {MacroItem(1, 2, "DSM", "D1", false, {"user"}), MacroItem(1, 2, "DSM", "D2", false, {"group"})})));
  const ActionProfile loaded = store_.LoadProfile("Twice");
  ASSERT_EQ(loaded.items.size(), 2u);
  for (const ActionItem& item : loaded.items) EXPECT_EQ(item.args, (std::vector<std::string>{"user", "group"}));
  // With two items of the same number the first one is found.
  EXPECT_EQ(loaded.FindItem(1)->deviceName, "D1");
  EXPECT_FALSE(loaded.FindItem(2));
}

TEST_F(ProfileStoreTest, ASaveThatFailsHalfWayKeepsTheStoredMacro) {
  const ActionProfile stored = Macro("M", "old", {MacroItem(1, 0, "DSM", "D1", false, {"one"})});
  ASSERT_TRUE(store_.SaveProfile(stored));
  // Makes the argument "boom" fail to be stored. It belongs to the last item, so the save has
  // valid parts, such as "fine", ahead of the failure.
  tables_.FailArgument("boom");
  EXPECT_FALSE(store_.SaveProfile(
      Macro("M", "new", {MacroItem(1, 0, "DSM", "D2", false, {"fine"}), MacroItem(2, 1, "DSM", "D2", false, {"boom"})})));
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Error Accessing Profile Database!");
  EXPECT_EQ(prompt_.asked[0].buttons, PromptButtons::kOk);
  // Nothing of the attempt may remain: description, device and the argument "one" are as they were
  // before.
  EXPECT_EQ(Text(store_.LoadProfile("M")), Text(stored));
}

TEST_F(ProfileStoreTest, WithoutItsDataSourceEveryOperationShowsTheMessage) {
  CProfileStore broken(prompt_, MacroTestDb::BrokenDataSource());
  // The second way to fail: a source name that is not set up at all, next to one that is broken.
  CProfileStore missing(prompt_, "NO_SUCH_SOURCE");
  const ActionProfile macro = Macro("M", "", {});
  for (CProfileStore* store : {&broken, &missing}) {
    prompt_.asked.clear();
    EXPECT_TRUE(store->ListProfiles().empty());
    // An empty name is also what an unknown macro gives, so it is the message that tells the two
    // apart.
    EXPECT_EQ(store->LoadProfile("M").name, "");
    EXPECT_FALSE(store->SaveProfile(macro));
    EXPECT_FALSE(store->DeleteProfile(macro));
    // Whether a name is stored is not known: never answered "no".
    EXPECT_FALSE(store->IsStored("M").has_value());
    // One message for each of the five calls above, so none fails silently and none reports twice.
    ASSERT_EQ(prompt_.asked.size(), 5u);
    for (const auto& asked : prompt_.asked) EXPECT_EQ(asked.text, "Error Accessing Profile Database!");
  }
}

}  // namespace
}  // namespace nim::varnel

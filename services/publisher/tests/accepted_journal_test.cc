#include "publisher/accepted_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nim::pastrel {
namespace {

using Outstanding = std::map<std::string, std::vector<AcceptedJournal::Outstanding>>;

XRZData Data(const RenderedChange& lines) {
  XRZData data;
  data.length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) data[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  return data;
}

Outstanding Reopen(const std::string& path) {
  AcceptedJournal journal(path);
  Outstanding outstanding;
  std::string error;
  EXPECT_TRUE(journal.Open(&outstanding, &error)) << error;
  return outstanding;
}

std::vector<RenderedChange> Changes(const std::vector<AcceptedJournal::Outstanding>& outstanding) {
  std::vector<RenderedChange> changes;
  for (const auto& waiting : outstanding) changes.push_back(waiting.change);
  return changes;
}

// What a run accepted and did not finish comes back to the next run, per
// name, in order, binary text and all; what was finished does not; a
// record cut short by a crash ends the reading without losing those before.
TEST(AcceptedJournalTest, AnEarlierRunsOutstandingChangesComeBackPerName) {
  test::TempDir folder("journal");
  const std::string path = folder.File(AcceptedJournal::kFileName);
  const RenderedChange one{"User.cn=Ann1", std::string("line with\nnewline and 12:colon", 30)};
  const RenderedChange two{"User.cn=Ann2", ""};
  const RenderedChange three{"User.cn=Ann3"};
  uint64_t first = 0;
  {
    AcceptedJournal journal(path);
    Outstanding none;
    std::string error;
    ASSERT_TRUE(journal.Open(&none, &error)) << error;
    EXPECT_TRUE(none.empty());
    first = journal.Accept({"a", "b"}, Data(one), &error);
    const uint64_t second = journal.Accept({"a"}, Data(two), &error);
    journal.Accept({"b"}, Data(three), &error);
    EXPECT_GT(second, first);
    journal.Finish("a", first);
    journal.Finish("a", first);  // again: nothing
    journal.Finish("a", second);
  }
  Outstanding outstanding = Reopen(path);
  EXPECT_EQ(outstanding.count("a"), 0u);
  EXPECT_EQ(Changes(outstanding["b"]), (std::vector<RenderedChange>{one, three}));

  // A torn record at the end, as a kill during a write leaves it.
  { std::ofstream(path, std::ios::app) << "C2:99:1:1:b1:"; }
  outstanding = Reopen(path);
  EXPECT_EQ(Changes(outstanding["b"]), (std::vector<RenderedChange>{one, three}));

  // Finished with everything: the file is emptied, and nothing comes back.
  {
    AcceptedJournal journal(path);
    Outstanding again;
    std::string error;
    ASSERT_TRUE(journal.Open(&again, &error)) << error;
    for (const auto& waiting : again["b"]) journal.Finish("b", waiting.seq);
    EXPECT_GT(journal.Accept({"c"}, Data(one), &error), again["b"].back().seq);
  }
  outstanding = Reopen(path);
  EXPECT_EQ(outstanding.size(), 1u);
  EXPECT_EQ(Changes(outstanding["c"]), std::vector<RenderedChange>{one});
}

}  // namespace
}  // namespace nim::pastrel

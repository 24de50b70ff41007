// The memory of what the host passed on, on its own: what counts as the same
// object, what survives a new process and a torn file, and its bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dsmhost/listing_memory.h"
#include "support/dsm_fixture.h"
#include "support/temp_dir.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace nim::dsmhost::test {
namespace {

using Lines = std::vector<std::string>;

// A mailbox as a listing sends it.
Lines Listed(const std::string& extension, const std::string& name, const char* marker = "SYNC_IN_PROGRESS") {
  // Differs from Changed in the marker and the order of the lines, while the extension, name and
  // Replicate values agree; the tests of sameness rest on that.
  return {std::string("box.opTypeX=") + marker, "box.ext=" + extension, "box.name=" + name, "box.Replicate=true"};
}

// The same mailbox as a change of the device.
Lines Changed(const std::string& extension, const std::string& name, const char* op = "ADD") {
  return {"box.ext=" + extension, "box.name=" + name, "box.Replicate=true", std::string("box.opType=") + op};
}

// Each test has a folder of its own. Opening a second memory on the same path, after the first is
// gone, stands for a new process.
class ListingMemoryTest : public ::testing::Test {
 protected:
  std::string Path() const { return folder_.path() + std::string("/V.passed"); }
  std::unique_ptr<ListingMemory> OpenMemory(ListingMemoryLimits limits = {}) {
    auto memory = std::make_unique<ListingMemory>(limits);
    // The key makes "ext" tell one box from another; the other values only say whether it changed.
    memory->SetObjectKeys({{"box", {"ext"}}});
    EXPECT_TRUE(memory->Open(Path()));
    return memory;
  }
  std::string FileText() const {
    std::ifstream in(Path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Whether a listing finds the object as it was passed on.
  static bool Unchanged(ListingMemory& memory, const Lines& lines) { return memory.Listed(memory.Describe(lines)); }

  nim::test::TempDir folder_;
  LogRecorder log_;
};

TEST_F(ListingMemoryTest, AnObjectIsTheSameWhateverItTravelledAsAndSurvivesTheProcess) {
  {
    // Gone at the end of this block, so the cases below are answered from the file alone.
    auto memory = OpenMemory();
    memory->Passed(Changed("4701", "Ann"));
    memory->Passed(Listed("4702", "Bob", "SYNC_BEGIN"));
    memory->Passed(Changed("4703", "Cy"));
    // The removal comes last and wins: 4703 listed again counts as new although its values are the
    // same.
    memory->Passed(Changed("4703", "Cy", "DELETED"));
    // Passed on with two values besides the marker, so the case that lists box.misc as well
    // differs by that one value.
    memory->Passed({"box.ext=4704", "box.name=Di", "box.opTypeX=SYNC_IN_PROGRESS"});
  }
  auto memory = OpenMemory();
  memory->BeginListing();
  const struct {
    const char* name;
    Lines listed;
    bool unchanged;
  } cases[] = {
      {"a change, listed as it is", Listed("4701", "Ann"), true},
      {"a listed object, listed again as the first", Listed("4702", "Bob", "SYNC_BEGIN"), true},
      {"an object whose value changed", Listed("4702", "Bobby"), false},
      {"an object passed on as removed", Listed("4703", "Cy"), false},
      {"an object never passed on", Listed("4799", "Zed"), false},
      {"an object with a value more", {"box.ext=4704", "box.name=Di", "box.misc=x"}, false},
      {"an object without its key", {"box.name=Ann", "box.Replicate=true"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Unchanged(*memory, c.listed), c.unchanged) << c.name;
}

TEST_F(ListingMemoryTest, WhatAListingDidNotNameBecomesARemovalOnce) {
  auto memory = OpenMemory();
  // Names the keys anew with a second type, to show that asking for the removals of one type
  // leaves the other alone.
  memory->SetObjectKeys({{"box", {"ext"}}, {"other", {"id"}}});
  for (const char* extension : {"4701", "4702", "4703"}) memory->Passed(Changed(extension, "N"));
  memory->Passed({"other.id=9", "other.v=1"});
  // From here the memory notes what is named. 4702 is listed and 4705 passed on, which leaves 4701
  // and 4703 as gone.
  memory->BeginListing();
  EXPECT_TRUE(Unchanged(*memory, Listed("4702", "N")));
  // Passed on while the listing ran, after it went past: not gone.
  memory->Passed(Changed("4705", "New"));
  const auto removals = memory->Vanished({"box"}, true);
  // Stops the test here on a wrong count, as the next lines index both entries.
  ASSERT_EQ(removals.size(), 2u);
  // A removal carries the key and the operation but no other value. The first is marked as the
  // beginning, the next as in progress.
  EXPECT_THAT(removals[0], ElementsAre("box.opTypeX=SYNC_BEGIN", "box.ext=4701", "box.opType=DELETED"));
  EXPECT_THAT(removals[1], ElementsAre("box.opTypeX=SYNC_IN_PROGRESS", "box.ext=4703", "box.opType=DELETED"));
  // Once the router took the removals, a next listing finds nothing gone.
  for (const Lines& removal : removals) memory->Passed(removal);
  memory->BeginListing();
  // Called for its effect, not its answer: listing an object also marks it as still there.
  Unchanged(*memory, Listed("4702", "N"));
  Unchanged(*memory, Listed("4705", "New"));
  EXPECT_THAT(memory->Vanished({"box"}, true), IsEmpty());
  // "*" takes in every type. other.id=9 was never listed, so it is the one object gone, the boxes
  // being removed or seen.
  EXPECT_EQ(memory->Vanished({"*"}, true).size(), 1u);
}

TEST_F(ListingMemoryTest, ATornLineOrAnUnreadableOneCountsAsNotPassedOn) {
  {
    auto memory = OpenMemory();
    memory->Passed(Changed("4701", "Ann"));
    memory->Passed(Changed("4702", "Bob"));
  }
  {
    // Appended behind two whole records, which must outlive the damage.
    std::ofstream out(Path(), std::ios::app);
    // A whole line whose digest cannot be read; the next has a digest but breaks off within its
    // key, without a line end.
    out << "P 0123 not a digest\n";
    out << "P 0123456789abcdef0123456789abcdef box.ext=47";  // killed while writing
  }
  auto memory = OpenMemory();
  // Only 4701 and 4702 count.
  EXPECT_EQ(memory->Size(), 2u);
  // The file was written anew, whole.
  EXPECT_EQ(FileText().back(), '\n');
  EXPECT_EQ(FileText().find("not a digest"), std::string::npos);
  memory->BeginListing();
  EXPECT_TRUE(Unchanged(*memory, Listed("4701", "Ann")));
}

TEST_F(ListingMemoryTest, PastItsBoundNewObjectsAreNotRememberedAndGoAgain) {
  auto memory = OpenMemory(ListingMemoryLimits{300, 1024});
  for (int i = 0; i < 10; ++i) memory->Passed(Changed(std::to_string(4700 + i), "N"));
  const size_t kept = memory->Size();
  // Asks only for some but not all of the ten, so the test does not hang on where exactly the
  // bound falls.
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 10u);
  memory->BeginListing();
  // The last of the ten came when the memory was full. Not being remembered, it reads as changed
  // and would be sent again rather than left out.
  EXPECT_FALSE(Unchanged(*memory, Listed("4709", "N")));
  // A remembered object changed is still remembered as it now is.
  memory->Passed(Changed("4700", "Other"));
  // 4700 came first and has its place, so its new value replaces the old one even though new
  // objects are turned away.
  EXPECT_TRUE(Unchanged(*memory, Listed("4700", "Other")));
  EXPECT_TRUE(log_.Contains("is full"));
}

TEST_F(ListingMemoryTest, AMemoryThatCannotBeWrittenRemembersNothing) {
  // Built by hand, since OpenMemory expects the opening to succeed.
  ListingMemory memory;
  memory.SetObjectKeys({{"box", {"ext"}}});
  // The folder "missing" does not exist, and Open does not make it.
  EXPECT_FALSE(memory.Open(folder_.path() + std::string("/missing/V.passed")));
  memory.Passed(Changed("4701", "Ann"));
  memory.BeginListing();
  // After a failed Open the calls still work but know nothing, so every listed object counts as
  // one to send.
  EXPECT_FALSE(Unchanged(memory, Listed("4701", "Ann")));
  EXPECT_TRUE(log_.Contains("cannot be"));
}

}  // namespace
}  // namespace nim::dsmhost::test

// The Synchronize Selected DSM dialog's logic against the scripted device
// manager served through the ORB: the sorted lists and their moves, and
// "Sync!" with each of its refusals, questions and failures.
#include <gtest/gtest.h>

#include "recording_prompt.h"
#include "exception_id.h"
#include "scripted_admin.h"
#include "sync_dsm_model.h"

namespace nim::varnel {
namespace {

using nim::test::DeviceCall;
using nim::test::FakeAnswer;
using nim::test::FakeFault;
using Types = std::vector<std::string>;

// Expected when Synchronize answers false, and as the second box when the call itself fails as
// transient. A time-out gives its own text instead.
constexpr const char* kRequestFailed = "Synchronization request has failed at the Service level.";

class SyncDSMModelTest : public ::testing::Test {
 protected:
  SyncDSMModelTest() : model_(admin_.deviceRef.in(), "D1", prompt_) {}
  void Open(const Types& types) {
    model_.SetTypes(types);
    model_.Open();
  }
  // Replaces the whole list of states, under the lock of the device, which is served through the
  // ORB while the test runs.
  void SetActive(std::vector<std::pair<std::string, int32_t>> states) {
    std::lock_guard<std::mutex> hold(admin_.device->lock);
    admin_.device->activeDS = std::move(states);
  }
  // Gives the texts in the order they were asked, so one comparison checks the wording, the number
  // and the order of the boxes.
  Types Texts() {
    Types out;
    for (const auto& asked : prompt_.asked) out.push_back(asked.text);
    return out;
  }

  // Members are initialised in the order they are declared, and the constructor passes admin_ and
  // prompt_ to model_. Both must therefore stay above it.
  testing::ServedAdmin admin_;
  testing::RecordingPrompt prompt_;
  SyncDSMModel model_;
};

TEST_F(SyncDSMModelTest, OpeningOffersEveryTypeSortedAndNoneSelected) {
  // Set before Open so that the last check shows that opening puts it back to false.
  model_.optimize = true;
  Open({"user", "Group", "phone", "agent"});
  // "Group" stands between "agent" and "phone", so the order ignores case; a plain byte comparison
  // would put the capital first.
  EXPECT_EQ(model_.available(), (Types{"agent", "Group", "phone", "user"}));
  EXPECT_TRUE(model_.selected().empty());
  EXPECT_EQ(model_.target(), "D1");
  EXPECT_FALSE(model_.optimize);
}

TEST_F(SyncDSMModelTest, MovesKeepBothListsSortedAndAddAllLeavesEveryTypeOnce) {
  Open({"user", "group", "phone", "agent"});
  // Indexes count in the sorted list, not in the order given to Open: agent, group, phone, user
  // makes 3 the user entry.
  model_.Add(3);   // user
  model_.Add(0);   // agent
  model_.Add(-1);  // nothing selected
  // Past the end of the two entries left, so it is ignored like -1.
  model_.Add(9);
  EXPECT_EQ(model_.available(), (Types{"group", "phone"}));
  EXPECT_EQ(model_.selected(), (Types{"agent", "user"}));
  model_.Remove(1);
  EXPECT_EQ(model_.available(), (Types{"group", "phone", "user"}));
  // Takes group, so that agent and group are selected while phone and user are still available
  // when AddAll runs.
  model_.Add(0);
  // Entries on both sides.
  model_.AddAll();
  EXPECT_EQ(model_.selected(), (Types{"agent", "group", "phone", "user"}));
  EXPECT_TRUE(model_.available().empty());
  model_.RemoveAll();
  EXPECT_EQ(model_.available(), (Types{"agent", "group", "phone", "user"}));
  EXPECT_TRUE(model_.selected().empty());
}

TEST_F(SyncDSMModelTest, SyncSendsTheSortedSelectionAndClosesOnTrue) {
  Open({"user", "group", "phone"});
  // The sorted list is group, phone, user: 2 takes user first, then 0 takes group. The call must
  // still carry group before user.
  model_.Add(2);
  model_.Add(0);
  admin_.device->ScriptAnswers("Synchronize", {{true}});
  EXPECT_TRUE(model_.Sync());
  const std::vector<DeviceCall> calls = admin_.device->CallsOf("Synchronize");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dsmName, "D1");
  EXPECT_EQ(calls[0].lines, (Types{"group", "user"}));
  EXPECT_TRUE(calls[0].flag);
  EXPECT_FALSE(calls[0].block);
  // A synchronization that succeeds shows no box.
  EXPECT_TRUE(prompt_.asked.empty());
}

// Two or more of the listed names in one selection are refused before anything is sent, while one
// of them may go together with other types. The last case is sent because its capital L keeps the
// first name from counting.
TEST_F(SyncDSMModelTest, OnlyOneKorvathListObjectAtATime) {
  struct Case {
    Types selected;
    bool sent;
  } cases[] = {
      {{"korvathAbbrdialpers", "korvathAbbrdialperslist2"}, false},
      {{"korvathAbbrdialperslist3", "korvathAbbrdialperslist2", "user"}, false},
      {{"korvathAbbrdialpers", "user"}, true},
      {{"korvathAbbrdialperslist2"}, true},
      {{"korvathAbbrdialpersList2", "korvathAbbrdialpers"}, true},  // exact names only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected.front() + "+" + std::to_string(c.selected.size()));
    // The cases share one prompt, device and model, so boxes and calls recorded by the case before
    // would spoil the counts below.
    prompt_.asked.clear();
    admin_.device->ClearCalls();
    // Opening again must also drop the selection of the case before; a name left over from the
    // second case would get the third one refused.
    Open(c.selected);
    model_.AddAll();
    admin_.device->ScriptAnswers("Synchronize", {{true}});
    EXPECT_EQ(model_.Sync(), c.sent);
    EXPECT_EQ(admin_.device->CallsOf("Synchronize").size(), c.sent ? 1u : 0u);
    if (!c.sent) {
      // The two spaces before "list." belong to the expected text.
      EXPECT_EQ(Texts(), (Types{"You can only sync one korvathAbbrdialpers list object at a time. Please remove one "
                                "or more korvathAbbrdialpers list objects from the \"Selected Types\"  list."}));
      EXPECT_EQ(prompt_.asked[0].caption, "Error!");
      EXPECT_EQ(prompt_.asked[0].icon, PromptIcon::kWarning);
    }
  }
}

TEST_F(SyncDSMModelTest, NothingSelectedIsRefused) {
  Open({"user"});
  EXPECT_FALSE(model_.Sync());
  EXPECT_EQ(Texts(), (Types{"You must select one or more types."}));
  EXPECT_TRUE(admin_.device->calls().empty());
}

// Sync reads the list of active DSMs before it sends. When that read fails it shows one box and
// stops, so no Synchronize reaches the device.
TEST_F(SyncDSMModelTest, ActiveListFailuresKeepTheDialogOpen) {
  struct Case {
    FakeFault fault;
    const char* text;
  } cases[] = {{FakeFault::kTimeout, "Timeout Exception - server busy"},
               {FakeFault::kTransient, "System Exception"}};
  for (const Case& c : cases) {
    prompt_.asked.clear();
    admin_.device->listActiveDSFault = c.fault;
    Open({"user"});
    model_.AddAll();
    EXPECT_FALSE(model_.Sync());
    EXPECT_EQ(Texts(), (Types{c.text}));
    EXPECT_EQ(prompt_.asked[0].caption, "Error!");
  }
  EXPECT_TRUE(admin_.device->calls().empty());
}

TEST_F(SyncDSMModelTest, AnotherDSMSynchronizingAsksFirst) {
  // The model is for D1, which is merely running; the question comes from the state of D2.
  SetActive({{"D2", Nim::synchronizing}, {"D1", Nim::running}});
  Open({"user"});
  model_.AddAll();
  prompt_.answers = {PromptAnswer::kNo};
  EXPECT_FALSE(model_.Sync());
  // The list of active DSMs was read to get here, so calls() does not record that read; empty
  // means that nothing was sent.
  EXPECT_TRUE(admin_.device->calls().empty());
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Other DSM currently synchronizing!");
  EXPECT_EQ(prompt_.asked[0].caption, "Continue Anyway?");
  EXPECT_EQ(prompt_.asked[0].buttons, PromptButtons::kYesNo);
  // Yes sends; the same question comes when this DSM itself synchronises.
  SetActive({{"D1", Nim::synchronizing}});
  prompt_.answers = {PromptAnswer::kYes};
  admin_.device->ScriptAnswers("Synchronize", {{true}});
  EXPECT_TRUE(model_.Sync());
  // The prompt was not cleared after the No, so the two entries are one question from each Sync.
  EXPECT_EQ(prompt_.asked.size(), 2u);
  EXPECT_EQ(admin_.device->CallsOf("Synchronize").size(), 1u);
}

TEST_F(SyncDSMModelTest, RefusalsAndFailuresKeepTheSelectionForAnotherTry) {
  Open({"user", "group"});
  // The sorted list is group, user, so 1 selects user.
  model_.Add(1);
  // One answer for each of the four Sync calls below, used in this order: refused, not reached,
  // timed out, accepted.
  admin_.device->ScriptAnswers("Synchronize", {{false},
                                               {false, FakeFault::kTransient},
                                               {false, FakeFault::kTimeout},
                                               {true}});
  EXPECT_FALSE(model_.Sync());
  EXPECT_EQ(Texts(), (Types{kRequestFailed}));
  EXPECT_EQ(model_.selected(), (Types{"user"}));
  prompt_.asked.clear();
  EXPECT_FALSE(model_.Sync());
  // A transient failure gives two boxes, the reason first and then the general text; the time-out
  // below gives one.
  EXPECT_EQ(Texts(), (Types{kServiceNotReachedText, kRequestFailed}));
  prompt_.asked.clear();
  EXPECT_FALSE(model_.Sync());
  EXPECT_EQ(Texts(), (Types{"Timeout Exception - server busy"}));
  EXPECT_TRUE(model_.Sync());
  // Four attempts make four recorded calls, failed ones included, so Sync does not retry by
  // itself.
  EXPECT_EQ(admin_.device->CallsOf("Synchronize").size(), 4u);
  // The selection stays after a success too, not just after a failure.
  EXPECT_EQ(model_.selected(), (Types{"user"}));
}

// Stands outside the fixture because it needs no served device. The nil reference must end in the
// same text as a transient failure of the active list, not in a crash.
TEST(SyncDSMModel, ANilDeviceManagerFailsLikeADeadOne) {
  testing::RecordingPrompt prompt;
  SyncDSMModel model(Nim::DeviceMgr::_nil(), "D1", prompt);
  model.SetTypes({"user"});
  model.Open();
  model.AddAll();
  EXPECT_FALSE(model.Sync());
  ASSERT_EQ(prompt.asked.size(), 1u);
  EXPECT_EQ(prompt.asked[0].text, "System Exception");
}

}  // namespace
}  // namespace nim::varnel

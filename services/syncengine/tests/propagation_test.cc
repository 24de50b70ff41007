// A change's way through the router: its master, its maps, the order and
// merging of what is published, and what its source hears.
#include <gmock/gmock.h>

#include <filesystem>

#include "protocol/context.h"
#include "router_fixture.h"
#include "support/temp_dir.h"

using nim::protocol::CContext;
using nim::protocol::kContextSeparator;

namespace nim::lumbra::testing {
namespace {

using nim::test::DsmAnswer;
using nim::test::MakeChange;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> Lines(const Nim::ChangeDescriptor& cd) {
  std::vector<std::string> lines;
  // Each value is copied into a std::string, so the result stays valid after the descriptor is
  // gone.
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) lines.push_back(cd.valStrings[i].in());
  return lines;
}

// The router with a home folder of its own: Lexer.cfg, and map files under
// "maps".
class PropagationTest : public RouterFixture {
 protected:
  // The lexer file and the map files must be in place before reinitialize, because the router is
  // then pointed at this home folder. The given sections follow [ROUTERHOME], so the first of them
  // must begin with its own header.
  void Configure(const std::vector<std::string>& sections, const std::map<std::string, std::string>& mapFiles = {}) {
    home_.Write("Lexer.cfg", nim::test::ReadFile(NIMBREL_LEXER_CFG));
    std::filesystem::create_directories(home_.File("maps"));
    for (const auto& [name, text] : mapFiles) home_.Write("maps/" + name, text);
    std::vector<std::string> lines = {"[ROUTERHOME]", "home=" + home_.path(), "_lookup_="};
    lines.insert(lines.end(), sections.begin(), sections.end());
    config_.Set(std::make_shared<const CIniConfig>(lines, "GLOBAL"));
    ASSERT_TRUE(router_->reinitialize());
  }
  // The results the source heard, after waiting for its endTrans.
  std::vector<nim::test::DsmCall> Outcome(nim::test::DsmStandIn& source, int32_t trans) {
    // The first wait ends as soon as one result is there; the second goes on until the latest one
    // is endTrans. A test that sends several changes from one source has to clear it in between,
    // or the endTrans of the earlier change would end the wait too soon.
    EXPECT_TRUE(source.WaitForCalls("NotifyResult", 1, 5s));
    EXPECT_TRUE(Eventually([&] {
      const auto results = source.CallsOf("NotifyResult");
      return !results.empty() && results.back().result == Nim::endTrans;
    }));
    const auto results = source.CallsOf("NotifyResult");
    // A result left over from another transaction is caught here by its number.
    for (const auto& r : results) EXPECT_EQ(r.cd.transID, trans);
    return results;
  }

  nim::test::TempDir home_;
};

// A copy map: one attribute of the source type becomes one of the target.
std::string CopyMap(const std::string& to, const std::string& from, const std::string& attribute = "cn") {
  // The target comes first in the argument list: CopyMap("Y", "X") gives the line "Y.cn = X.cn".
  // The section is DEFAULT, so it serves operations that have no section of their own, and the
  // closing line end lets a caller append further lines.
  return "[DEFAULT]\n" + to + "." + attribute + " = " + from + "." + attribute + "\n";
}

// Success that carries added values all the same.
DsmAnswer SuccessWith(std::vector<std::string> added) {
  // Modified is used to get the values into the answer; only the verdict is then changed.
  DsmAnswer answer = DsmAnswer::Modified(std::move(added));
  answer.result = Nim::success;
  return answer;
}

// One answer of a master and what must follow from it. The field context is looked at only when
// heard is failure, and published serves both for what the source hears back and for what B
// receives.
struct MasterCase {
  const char* name;
  DsmAnswer answer;
  Nim::UpdateResult heard;                // by the source
  std::vector<std::string> published;     // what B receives; empty: nothing
  const char* context;                    // in the failure's context
  bool masterExpectedBack;                // an empty resend queue for it
};

// GoogleTest finds this overload through the namespace of the type and prints the case by its name
// instead of its bytes.
void PrintTo(const MasterCase& c, std::ostream* os) { *os << c.name; }

class MasterAnswerTest : public PropagationTest, public ::testing::WithParamInterface<MasterCase> {};

// A sends the change, M validates it as master of the controlled type User, and B is the ordinary
// subscriber. A is registered for Phone alone, so it takes part only as the source.
TEST_P(MasterAnswerTest, AnswerDecidesPublishingAndOutcome) {
  const MasterCase& c = GetParam();
  Configure({"[Controlled Types]", "1=User"});
  auto& a = NewDsm();
  auto& master = NewDsm();
  auto& b = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"Phone", ""}});
  master.Script({c.answer});
  AttachDsm(master, "M", {{"User", "master"}});
  AttachDsm(b, "B", {{"User", ""}});

  const int32_t trans = ref_->Notify(idA, MakeChange({"User.cn=x", "User.phone=1"}, idA));
  const auto results = Outcome(a, trans);
  // The verdict comes first and endTrans second, which is why the checks below read element 0.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].result, c.heard);
  if (c.heard == Nim::failure) {
    EXPECT_THAT(std::string(results[0].cd.trans_context.in()), HasSubstr(c.context));
  } else {
    EXPECT_EQ(Lines(results[0].cd), c.published);
  }
  // That nothing more arrives cannot be waited for, so the test gives a wrong extra update some
  // time to show up before it counts.
  std::this_thread::sleep_for(50ms);
  // The master validates; it is never published to.
  ASSERT_EQ(master.CallsOf("Update").size(), 1u);
  EXPECT_THAT(Lines(master.CallsOf("Update")[0].cd), ElementsAre("User.cn=x", "User.phone=1"));
  const auto updates = b.CallsOf("Update");
  if (c.published.empty()) {
    EXPECT_THAT(updates, IsEmpty());
  } else {
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(Lines(updates[0].cd), c.published);
  }
  // A master that answers, even with a failure, leaves no queue. One that raises an exception is
  // taken to be gone and gets a queue for its return.
  EXPECT_EQ(queues().hasQueue("M"), c.masterExpectedBack);
}

// In the first case USER.PHONE=2 replaces the value of User.phone although the case differs, and
// the spelling of the original name is kept; User.mail is new and is added. The lines come out
// sorted by name: cn, mail, phone. A reason given by the master stands before the router's own
// text, with a bar between them.
INSTANTIATE_TEST_SUITE_P(
    Answers, MasterAnswerTest,
    ::testing::Values(
        MasterCase{"ModifiedMergesAddedValues", DsmAnswer::Modified({"USER.PHONE=2", "User.mail=x@y"}),
                   Nim::modified, {"User.cn=x", "User.mail=x@y", "User.phone=2"}, "", false},
        MasterCase{"ModifiedWithoutValues", DsmAnswer::Modified({}), Nim::modified, {"User.cn=x", "User.phone=1"},
                   "", false},
        MasterCase{"SuccessKeepsValuesOfAnOrdinaryMaster", SuccessWith({"User.phone=2"}), Nim::success,
                   {"User.cn=x", "User.phone=1"}, "", false},
        MasterCase{"FailureRejectsWithItsReason", DsmAnswer::Failure("record locked"), Nim::failure, {},
                   "\xB1_message=record locked|Master DSM rejected type.|", false},
        MasterCase{"IgnoredRejects", DsmAnswer::Ignored(), Nim::failure, {},
                   "\xB1_message=Master DSM rejected type.|", false},
        MasterCase{"RaisingMasterIsExpectedBack", DsmAnswer::RaiseFailure("gone"), Nim::failure, {},
                   "_message=Master DSM rejected type.|", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The name counts in two spellings, all capitals or all small letters; the mixed "Dorez" is
// treated like any other name. With two masters for one type the one registered last is asked, so
// {"DOREZ", "M"} goes to M and the added value is not used.
TEST_F(PropagationTest, SuccessWithAddedValuesCountsOnlyFromTheChosenDorezMaster) {
  Configure({"[Controlled Types]", "1=User"});
  struct Case {
    std::vector<std::string> masters;  // in registration order; the last is chosen
    bool merged;
  };
  const std::vector<Case> cases = {
      {{"DOREZ"}, true},
      {{"dorez"}, true},
      {{"Dorez"}, false},
      {{"M"}, false},
      // The flag follows the master chosen, not an earlier candidate.
      {{"DOREZ", "M"}, false},
      {{"M", "DOREZ"}, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    auto& a = NewDsm();
    // The round number gives the source a new name each time: A0, A1 and so on.
    const int32_t idA = AttachDsm(a, "A" + std::to_string(round), {{"Phone", ""}});
    std::vector<nim::test::DsmStandIn*> masters;
    std::vector<int32_t> ids;
    for (const std::string& name : c.masters) {
      auto& m = NewDsm();
      m.SetDefault(SuccessWith({"User.phone=2"}));
      ids.push_back(AttachDsm(m, name, {{"User", "master"}}));
      masters.push_back(&m);
    }
    const int32_t trans = ref_->Notify(idA, MakeChange({"User.cn=x", "User.phone=1"}, idA));
    const auto results = Outcome(a, trans);
    ASSERT_EQ(results[0].result, Nim::success) << round;
    // Merged, the phone number the master added replaces the 1 that was sent; otherwise the change
    // goes on as it came, though the verdict is success in both cases.
    const std::vector<std::string> expected = {"User.cn=x", c.merged ? "User.phone=2" : "User.phone=1"};
    EXPECT_EQ(Lines(results[0].cd), expected) << round;
    // Only the chosen master is checked for its single call; the earlier candidate is there to be
    // passed over.
    EXPECT_EQ(masters.back()->CallsOf("Update").size(), 1u) << round;
    // The masters of this round must be gone before the next one starts, or they would still be
    // candidates for User. Waiting for the registrations makes sure that the removal has been
    // carried out.
    for (int32_t id : ids) ref_->Detach(id, false);
    ref_->Detach(idA, false);
    router_->WaitForRegistrations();
    ++round;
  }
}

TEST_F(PropagationTest, MissingMasterFailsTheTransactionWithTypeAndId) {
  // The type is listed as user and the change says User: the comparison ignores case, and the
  // message below shows the spelling of the change.
  Configure({"[Controlled Types]", "1=user"});
  auto& a = NewDsm();
  auto& b = NewDsm();
  auto& capital = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"Phone", ""}});
  AttachDsm(b, "B", {{"User", ""}});
  // "Master" is not "master": this DSM is an ordinary subscriber.
  AttachDsm(capital, "C", {{"User", "Master"}});
  const int32_t trans = ref_->Notify(idA, MakeChange({"User.cn=x"}, idA));
  const auto results = Outcome(a, trans);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].result, Nim::failure);
  // The message is the last entry of the context, so the check is on the end of the text and
  // leaves open what stands before it.
  EXPECT_THAT(std::string(results[0].cd.trans_context.in()),
              ::testing::EndsWith("\xB1_message=Required Master not found.Make sure DSM is running: User, "
                                  "Transaction ID: " +
                                  std::to_string(trans) + "|"));
  // Neither subscriber may see a change whose transaction failed, so both get time to receive one
  // wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(b.CallsOf("Update").empty());
  EXPECT_TRUE(capital.CallsOf("Update").empty());
  EXPECT_TRUE(log_.Contains("Required master not found. Make sure DSM is running."));
}

// The reason of a failure travels inside the context text, where 0xB1
// separates entries and 0xFF escapes: Latin-1 and UTF-8 plus-minus signs,
// both forms of y with diaeresis and the message separator come back whole,
// and a raw 0xFF a sender left at the end of its context swallows nothing.
TEST_F(PropagationTest, FailureReasonReachesTheSourceWholeWhateverItsBytes) {
  Configure({"[Controlled Types]", "1=User"});
  auto& a = NewDsm();
  auto& master = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"Phone", ""}});
  // The literals are split after \xB1 because a hex escape takes in every hex digit that follows;
  // "\xB15" would be read as one escape and not as the sign and a 5.
  const std::string reason = "range \xB1" "5, \xC2\xB1" "5 | y\xFF or \xC3\xBF|";
  master.Script({DsmAnswer::Failure(reason)});
  AttachDsm(master, "M", {{"User", "master"}});

  Nim::ChangeDescriptor change = MakeChange({"User.cn=x"}, idA);
  // string_dup returns a char pointer that the CORBA string member takes over and frees. The raw
  // 0xFF at the end stands right where the router adds its own entries, so it could be taken for
  // an escape of the separator after it.
  change.trans_context = CORBA::string_dup("_tid=9\xB1note=raw\xFF");
  const int32_t trans = ref_->Notify(idA, change);
  const auto results = Outcome(a, trans);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].result, Nim::failure);
  const CContext context(results[0].cd.trans_context.in(), kContextSeparator);
  // Parsing the context undoes the escapes, so the reason must equal the original byte for byte,
  // including its own bar at the end, followed by the router's text.
  EXPECT_EQ(context.Get("_message"), reason + "|Master DSM rejected type.|");
  // The verdict and the endTrans both have to bring back the entries the sender put in.
  for (const auto& heard : results) {
    const CContext entries(heard.cd.trans_context.in(), kContextSeparator);
    EXPECT_EQ(entries.Get("_tid"), "9");
    EXPECT_EQ(entries.Get("note"), "raw\xFF");
  }
}

TEST_F(PropagationTest, RuleWithASurplusArgumentIsRefusedWhenTheConfigurationIsRead) {
  // The first rule has three arguments and is left out as a whole, so no User.opType appears in
  // the published lines. The second rule is still in force and adds User.sn=S.
  Configure({"[Rules_User]", "1=ASSIGN('User.opType','x','SUPPRESS')", "2=ASSIGN('User.sn','S')"});
  EXPECT_TRUE(log_.Contains("Rule refused, ASSIGN takes 2 arguments, given 3: [Rules_User] "
                            "1=ASSIGN('User.opType','x','SUPPRESS')"));
  auto& a = NewDsm();
  auto& b = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"Phone", ""}});
  AttachDsm(b, "B", {{"User", ""}});
  const int32_t trans = ref_->Notify(idA, MakeChange({"User.cn=x"}, idA));
  const auto results = Outcome(a, trans);
  EXPECT_EQ(results[0].result, Nim::success);
  ASSERT_TRUE(b.WaitForCalls("Update", 1, 5s));
  EXPECT_THAT(Lines(b.CallsOf("Update")[0].cd), ElementsAre("User.cn=x", "User.sn=S"));
}

TEST_F(PropagationTest, MasterAsSourceCommitsAtOnceAndOthersStillReceive) {
  Configure({"[Controlled Types]", "1=User"});
  auto& master = NewDsm();
  auto& b = NewDsm();
  const int32_t idM = AttachDsm(master, "M", {{"User", "master"}});
  AttachDsm(b, "B", {{"User", ""}});
  // The change carries no client entries of its own here, and the source, being the master, is not
  // asked to validate it. The next test adds such entries and gets a question.
  const int32_t trans = ref_->Notify(idM, MakeChange({"User.cn=x"}, idM));
  const auto results = Outcome(master, trans);
  EXPECT_EQ(results[0].result, Nim::success);
  ASSERT_TRUE(b.WaitForCalls("Update", 1, 5s));
  EXPECT_TRUE(master.CallsOf("Update").empty());
}

// A change whose requester waits at its source for the verdict: the source,
// as master, says whether the requester still waits before anything goes on.
TEST_F(PropagationTest, MasterAsSourceWithAWaitingRequesterIsAskedWhetherItStillWaits) {
  // The field published is the number of updates B must get: 1 when the requester still waits, 0
  // when it gave up.
  const struct {
    const char* name;
    DsmAnswer answer;
    Nim::UpdateResult heard;
    size_t published;
  } cases[] = {
      {"still waits", DsmAnswer::Success(), Nim::success, 1},
      {"gave up", DsmAnswer::Failure("The agent stopped waiting for the change 4 of cn=x"), Nim::failure, 0},
  };
  Configure({"[Controlled Types]", "1=User"});
  for (const auto& c : cases) {
    auto& master = NewDsm();
    auto& b = NewDsm();
    master.Script({c.answer});
    const int32_t idM = AttachDsm(master, "M", {{"User", "master"}});
    const int32_t idB = AttachDsm(b, "B", {{"User", ""}});
    Nim::ChangeDescriptor cd = MakeChange({"User.cn=x"}, idM, "M");
    // The three entries are joined with the context separator. The temporary string lives until
    // the end of the statement, and assigning a const char pointer makes the CORBA member copy the
    // text.
    cd.trans_context = (std::string("clientNumber=3") + kContextSeparator + "clientConnector=c1" +
                        kContextSeparator + "_tid=4").c_str();
    const int32_t trans = ref_->Notify(idM, cd);
    const auto results = Outcome(master, trans);
    ASSERT_EQ(results.size(), 2u) << c.name;
    EXPECT_EQ(results[0].result, c.heard) << c.name;
    if (c.heard == Nim::failure) {
      EXPECT_THAT(std::string(results[0].cd.trans_context.in()), HasSubstr("stopped waiting")) << c.name;
    }
    // This one call is the question to the master, not a publication; the mark _sourceValidation
    // tells the two apart, and the client entries go along with it.
    ASSERT_EQ(master.CallsOf("Update").size(), 1u) << c.name;
    const CContext asked(master.CallsOf("Update")[0].cd.trans_context.in(), kContextSeparator);
    EXPECT_EQ(asked.Get("_sourceValidation"), "1") << c.name;
    EXPECT_EQ(asked.Get("clientConnector"), "c1") << c.name;
    if (c.published > 0) ASSERT_TRUE(b.WaitForCalls("Update", c.published, 5s)) << c.name;
    std::this_thread::sleep_for(50ms);
    // After the pause an unexpected first or second update would be counted as well.
    const auto updates = b.CallsOf("Update");
    ASSERT_EQ(updates.size(), c.published) << c.name;
    for (const auto& update : updates) {
      const CContext published(update.cd.trans_context.in(), kContextSeparator);
      EXPECT_EQ(published.Get("_sourceValidation"), "") << c.name << ": the mark is for the validation only";
    }
    // Both names are used again in the next case, so the old registrations have to be gone by
    // then.
    ref_->Detach(idM, false);
    ref_->Detach(idB, false);
    router_->WaitForRegistrations();
  }
}

TEST_F(PropagationTest, MapsPublishDeepestFirstInCatalogueOrderAndTheOriginalLast) {
  // The first flag is 0 in all three declarations, so none is a root map, and the last flag marks
  // x_p.py as a Python map. No file is written for that one.
  Configure({"[maps]", "1=x_y.map,0,X,Y,0", "2=x_z.map,0,X,Z,0", "3=x_p.py,0,X,P,1"},
            {{"x_y.map", CopyMap("Y", "X")}, {"x_z.map", CopyMap("Z", "X")}});
  auto& a = NewDsm();
  auto& b = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"X", ""}});
  // B also takes P, so a change wrongly published from the failed map would be seen.
  AttachDsm(b, "B", {{"X", ""}, {"Y", ""}, {"Z", ""}, {"P", ""}});
  const int32_t trans = ref_->Notify(idA, MakeChange({"X.cn=a", "X.sn=b"}, idA));
  const auto results = Outcome(a, trans);
  EXPECT_EQ(results[0].result, Nim::success);
  ASSERT_TRUE(b.WaitForCalls("Update", 3, 5s));
  // Y and Z are both one step below X and follow the order of their keys, 1 and 2. X.sn is not
  // copied by either map.
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("Y.cn=a", "Z.cn=a", "X.cn=a"));
  const auto updates = b.CallsOf("Update");
  // A mapped change names the type it was made from and keeps the transaction number and the
  // source of the original.
  EXPECT_STREQ(updates[0].cd.sub_source.in(), "X");
  EXPECT_EQ(updates[0].cd.transID, trans);
  EXPECT_EQ(updates[0].cd.source_id, idA);
  // The Python map's module does not exist: that map fails alone.
  EXPECT_TRUE(log_.Contains("Python map x_p.py failed: Unable to load map in PyMapper::runmap()"));
  EXPECT_TRUE(log_.Contains("Map failed for X to P."));
  // A is registered for X itself, yet its own change does not come back to it.
  EXPECT_TRUE(a.CallsOf("Update").empty());
}

TEST_F(PropagationTest, MapsFeedingEachOtherStopAfterThirteenRunsEach) {
  // The three maps form a ring, X to Y to Z and back to X, which would go on without end if the
  // runs were not limited.
  Configure({"[maps]", "1=x_y.map,0,X,Y,0", "2=y_z.map,0,Y,Z,0", "3=z_x.map,0,Z,X,0"},
            {{"x_y.map", CopyMap("Y", "X")}, {"y_z.map", CopyMap("Z", "Y")}, {"z_x.map", CopyMap("X", "Z")}});
  auto& a = NewDsm();
  auto& b = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"Q", ""}});
  AttachDsm(b, "B", {{"X", ""}, {"Y", ""}, {"Z", ""}});
  const int32_t trans = ref_->Notify(idA, MakeChange({"X.cn=a"}, idA));
  Outcome(a, trans);
  ASSERT_TRUE(b.WaitForCalls("Update", 3, 5s));
  for (const char* run : {"Map run successfully for X to Y", "Map run successfully for Y to Z",
                          "Map run successfully for Z to X"}) {
    // The limit holds for each map by itself, which makes 39 runs in all before the router stops.
    EXPECT_EQ(log_.Count(run), 13u) << run;
  }
  EXPECT_TRUE(log_.Contains("Moderator interruption"));
  // Changes of one type merge into one; the original type goes last.
  std::this_thread::sleep_for(50ms);
  // Thirteen rounds leave many changes of the same type, but each type is published once, at the
  // depth where it first came up: X first, then Y, then Z. Deepest first turns that into Z, Y, X.
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("Z.cn=a", "Y.cn=a", "X.cn=a"));
}

// A cycle far longer than the stack could follow: the depth bound stops the
// chain, what was mapped up to it is published, and the next change flows.
TEST_F(PropagationTest, ACycleOfTwoThousandMapsStopsAtTheDepthBound) {
  constexpr int kMaps = 2000;
  std::vector<std::string> sections = {"[maps]"};
  std::map<std::string, std::string> files;
  // Map i leads from Ti to the next type. For i = 0 that is m0.map from T0 to T1 under key 1; for
  // i = 1999 the remainder is 0 and the ring closes at T0.
  for (int i = 0; i < kMaps; ++i) {
    const std::string from = "T" + std::to_string(i);
    const std::string to = "T" + std::to_string((i + 1) % kMaps);
    const std::string file = "m" + std::to_string(i) + ".map";
    sections.push_back(std::to_string(i + 1) + "=" + file + ",0," + from + "," + to + ",0");
    files[file] = CopyMap(to, from);
  }
  Configure(sections, files);
  auto& a = NewDsm();
  auto& b = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"Q", ""}});
  // T0 counts as the first level, so the last type within the bound has the bound minus one as its
  // number. The test needs the bound to be smaller than kMaps, or the type just beyond it would
  // not be part of the ring.
  const std::string deepest = "T" + std::to_string(kMaxPropagationDepth - 1);
  // The last type in the list lies one step past the bound; B asks for it to show that it does not
  // arrive.
  AttachDsm(b, "B", {{"T0", ""}, {"T1", ""}, {deepest, ""}, {"T" + std::to_string(kMaxPropagationDepth), ""}});

  // The second round shows that a stopped chain leaves nothing behind that blocks or changes the
  // following one.
  for (int round = 1; round <= 2; ++round) {
    const std::string cn = "c" + std::to_string(round);
    const int32_t trans = ref_->Notify(idA, MakeChange({"T0.cn=" + cn}, idA));
    const auto results = Outcome(a, trans);
    EXPECT_EQ(results.front().result, Nim::success);
    ASSERT_TRUE(b.WaitForCalls("Update", 3, 10s)) << round;
    std::this_thread::sleep_for(50ms);
    // Deepest first, the original last; nothing beyond the bound.
    EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre(deepest + ".cn=" + cn, "T1.cn=" + cn, "T0.cn=" + cn));
    // Outcome and the list of updates look at everything recorded so far, so both ends start the
    // next round empty.
    a.Clear();
    b.Clear();
  }
  // One interruption per change: the chain is cut before it comes round, so the depth bound acts
  // and no map is run twice for the same change.
  EXPECT_EQ(log_.Count("Moderator interruption"), 2u);
  EXPECT_TRUE(log_.Contains("Propagation depth limit of " + std::to_string(kMaxPropagationDepth) + " reached at " +
                            deepest + " to T" + std::to_string(kMaxPropagationDepth)));
}

TEST_F(PropagationTest, SuppressedByTheTypeRulesGivesSuccessAndPublishesNothing) {
  // The rule sets the operation to SUPPRESS. B takes both User and Phone, so neither the original
  // nor a change mapped from it could slip through unseen.
  Configure({"[Rules_User]", "1=ASSIGN('User.opType','SUPPRESS')", "[maps]", "1=u_p.map,0,User,Phone,0"},
            {{"u_p.map", CopyMap("Phone", "User")}});
  auto& a = NewDsm();
  auto& b = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"Q", ""}});
  AttachDsm(b, "B", {{"User", ""}, {"Phone", ""}});
  const int32_t trans = ref_->Notify(idA, MakeChange({"User.cn=x"}, idA));
  const auto results = Outcome(a, trans);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].result, Nim::success);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(b.CallsOf("Update").empty());
}

// X has a root map to the controlled T: T's master validates, and the source
// hears the validated change mapped back to X, with what it sent besides.
TEST_F(PropagationTest, RootMapValidatesAtTheTargetAndMapsTheResultBack) {
  // The 1 after the file name makes x_t.map the root map. The map back is an ordinary one and
  // copies mail as well, which x_t.map does not do.
  Configure({"[Controlled Types]", "1=T", "[maps]", "1=x_t.map,1,X,T,0", "2=t_x.map,0,T,X,0"},
            {{"x_t.map", CopyMap("T", "X")}, {"t_x.map", CopyMap("X", "T") + "X.mail = T.mail\n"}});
  auto& a = NewDsm();
  auto& master = NewDsm();
  auto& b = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"X", ""}});
  master.SetDefault(DsmAnswer::Modified({"T.mail=a@x"}));
  AttachDsm(master, "M", {{"T", "master"}});
  AttachDsm(b, "B", {{"T", ""}, {"X", ""}});

  const int32_t trans = ref_->Notify(idA, MakeChange({"X.cn=a", "X.extra=kept"}, idA));
  const auto results = Outcome(a, trans);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].result, Nim::modified);
  // X.cn and X.mail come from mapping the master's T back to X. X.extra has no counterpart in T
  // and is taken over from what the source sent.
  EXPECT_THAT(Lines(results[0].cd), ElementsAre("X.cn=a", "X.extra=kept", "X.mail=a@x"));
  ASSERT_EQ(master.CallsOf("Update").size(), 1u);
  // The master sees only the mapped attribute, since X.extra has no line in x_t.map.
  EXPECT_THAT(Lines(master.CallsOf("Update")[0].cd), ElementsAre("T.cn=a"));
  ASSERT_TRUE(b.WaitForCalls("Update", 2, 5s));
  // The target counts as deeper than the original and therefore goes out first; it already holds
  // the mail address the master added.
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("T.cn=a", "X.cn=a"));
  EXPECT_THAT(Lines(b.CallsOf("Update")[0].cd), ElementsAre("T.cn=a", "T.mail=a@x"));
}

// Without a master at the root map's target nothing validates the change:
// the target's change is published, the original is not, and the source
// hears only the end of the transaction.
TEST_F(PropagationTest, RootMapToATypeWithoutMasterPublishesOnlyTheTarget) {
  Configure({"[maps]", "1=x_t.map,1,X,T,0"}, {{"x_t.map", CopyMap("T", "X")}});
  auto& a = NewDsm();
  auto& b = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"Q", ""}});
  AttachDsm(b, "B", {{"T", ""}, {"X", ""}});
  const int32_t trans = ref_->Notify(idA, MakeChange({"X.cn=a"}, idA));
  const auto results = Outcome(a, trans);
  // A single result means that the source got no verdict, only endTrans.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result, Nim::endTrans);
  ASSERT_TRUE(b.WaitForCalls("Update", 1, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("T.cn=a"));
}

// A subscriber such as the publishing DSM hands the change on and answers;
// its answer reaches nobody: a failure is logged and not retried, added
// values are not used.
TEST_F(PropagationTest, SubscriberAnswersStayWithTheRouter) {
  Configure({});
  auto& a = NewDsm();
  auto& publisher = NewDsm();
  auto& other = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"Q", ""}});
  // One answer for each of the two changes: the first is refused, the second tries to alter the
  // value.
  publisher.Script({DsmAnswer::Failure("no client"), DsmAnswer::Modified({"User.cn=changed"})});
  AttachDsm(publisher, "XRZAdapter", {{"User", ""}});
  AttachDsm(other, "B", {{"User", ""}});
  for (const char* cn : {"1", "2"}) {
    const int32_t trans = ref_->Notify(idA, MakeChange({std::string("User.cn=") + cn}, idA));
    const auto results = Outcome(a, trans);
    EXPECT_EQ(results[0].result, Nim::success);
    // The source gets back its own value, not the "changed" of the second answer.
    EXPECT_THAT(Lines(results[0].cd), ElementsAre(std::string("User.cn=") + cn));
    a.Clear();
  }
  ASSERT_TRUE(other.WaitForCalls("Update", 2, 5s));
  // The second change still reaches the subscriber that failed the first, and the first is not
  // sent again.
  EXPECT_THAT(publisher.UpdatedFirstLines(), ElementsAre("User.cn=1", "User.cn=2"));
  EXPECT_THAT(other.UpdatedFirstLines(), ElementsAre("User.cn=1", "User.cn=2"));
  EXPECT_TRUE(log_.Contains("Error result from DSM while publishing"));
  // A failure that was answered does not count as an absence, so no queue is kept for this
  // subscriber.
  EXPECT_FALSE(queues().hasQueue("XRZAdapter"));
}

// The first transaction's master ignores its change, so the original saved
// for its root map is never used. A later transaction whose mapped change a
// master fails must still publish what it committed.
TEST_F(PropagationTest, OriginalSavedByOneTransactionDoesNotKillTheNext) {
  // Only x_t.map is a root map. T and W are controlled and have masters of their own; U is not
  // controlled, so a change of U can commit whatever happens to the W made from it.
  Configure({"[Controlled Types]", "1=T", "2=W", "[maps]", "1=x_t.map,1,X,T,0", "2=u_w.map,0,U,W,0"},
            {{"x_t.map", CopyMap("T", "X")}, {"u_w.map", CopyMap("W", "U")}});
  auto& a = NewDsm();
  auto& tMaster = NewDsm();
  auto& wMaster = NewDsm();
  auto& b = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"Q", ""}});
  tMaster.SetDefault(DsmAnswer::Ignored());
  AttachDsm(tMaster, "MT", {{"T", "master"}});
  wMaster.SetDefault(DsmAnswer::Failure("no"));
  AttachDsm(wMaster, "MW", {{"W", "master"}});
  // B takes only U, so the single update expected below can come from nothing but the second
  // transaction.
  AttachDsm(b, "B", {{"U", ""}});

  const int32_t first = ref_->Notify(idA, MakeChange({"X.cn=a"}, idA));
  Outcome(a, first);
  a.Clear();
  // The master of W fails the mapped change, but U itself stands: the source hears success and U
  // is published.
  const int32_t second = ref_->Notify(idA, MakeChange({"U.cn=b"}, idA));
  const auto results = Outcome(a, second);
  EXPECT_EQ(results[0].result, Nim::success);
  ASSERT_TRUE(b.WaitForCalls("Update", 1, 5s));
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("U.cn=b"));
}

TEST_F(PropagationTest, LinesWithoutPointOrWithEqualsInTheValueTravelIntact) {
  // The rule reads the whole value behind the first equals sign, so STRCAT gives "cn=A,ou=B!" and
  // not a part of it.
  Configure({"[Rules_User]", "1=ASSIGN('User.seen',STRCAT(User.manager,'!'))"});
  auto& a = NewDsm();
  auto& b = NewDsm();
  auto& c = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"Q", ""}});
  // B and C name the type "status=1" in full, because the whole line serves as the type when there
  // is no point in it.
  AttachDsm(b, "B", {{"User", ""}, {"status=1", ""}});
  // A constraint sees the attribute and its whole value.
  AttachDsm(c, "C", {{"User", "PRESENT('User.manager')"}, {"status=1", ""}});

  const int32_t trans = ref_->Notify(idA, MakeChange({"User.manager=cn=A,ou=B"}, idA));
  ASSERT_TRUE(b.WaitForCalls("Update", 1, 5s));
  EXPECT_THAT(Lines(b.CallsOf("Update")[0].cd), ElementsAre("User.manager=cn=A,ou=B", "User.seen=cn=A,ou=B!"));
  ASSERT_TRUE(c.WaitForCalls("Update", 1, 5s));
  EXPECT_EQ(Outcome(a, trans)[0].result, Nim::success);

  // A first line without a point is its own type.
  a.Clear();
  const int32_t plain = ref_->Notify(idA, MakeChange({"status=1"}, idA));
  // B was not cleared, so the count of two includes the update of the first change.
  ASSERT_TRUE(b.WaitForCalls("Update", 2, 5s));
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("User.manager=cn=A,ou=B", "status=1"));
  EXPECT_EQ(Outcome(a, plain)[0].result, Nim::success);
  EXPECT_TRUE(log_.Contains("Root type indeterminable"));
}

// Builds a collected change with just its lines and its depth set; the rest stays at the defaults.
CollectedChange Collected(std::vector<std::string> lines, int32_t depth) {
  CollectedChange change;
  change.request.cd = MakeChange(lines);
  change.depth = depth;
  return change;
}

// Y occurs at depths 3 and 2. The shallower change keeps its Y.cn and takes over only Y.only3,
// which it lacks, and the merged change stays at depth 2. The result runs from shallow to deep,
// the reverse of the order in which the tests above see changes published.
TEST(NormalizeTest, SameTypesMergeIntoTheShallowestAndDeepestComeLast) {
  std::vector<CollectedChange> collected = {
      Collected({"Y.cn=deep", "Y.only3=c"}, 3),
      Collected({"z.cn=z"}, 3),
      Collected({"Y.cn=shallow", "Y.only2=b"}, 2),
      Collected({"X.cn=x"}, 1),
  };
  Propagator::normalize(collected);
  ASSERT_EQ(collected.size(), 3u);
  EXPECT_THAT(Lines(collected[0].request.cd), ElementsAre("X.cn=x"));
  EXPECT_THAT(Lines(collected[1].request.cd), ElementsAre("Y.cn=shallow", "Y.only2=b", "Y.only3=c"));
  EXPECT_EQ(collected[1].depth, 2);
  EXPECT_THAT(Lines(collected[2].request.cd), ElementsAre("z.cn=z"));
}

// The type is matched without regard to case, and a change without an opType line gives DEFAULT.
// Of two lines with the same name the first counts. A line without an equals sign is name and
// value at once and is rebuilt as "bare=bare", while the line with _xrz_preserve_ does not come
// back.
TEST(ValueLineTest, LinesSplitAtTheirFirstEquals) {
  const Nim::ChangeDescriptor cd =
      MakeChange({"User.manager=cn=A,ou=B", "User.opType=x=y", "bare", "User.manager=second", "User.x=_xrz_preserve_"});
  EXPECT_EQ(Propagator::getOpType(cd, "user"), "x=y");
  EXPECT_EQ(Propagator::getOpType(MakeChange({"User.cn=a"}), "User"), "DEFAULT");
  const auto attributes = Propagator::parseAttributes(cd.valStrings);
  EXPECT_EQ(attributes.at("User.manager"), "cn=A,ou=B");
  EXPECT_EQ(attributes.at("bare"), "bare");
  Nim::ChangeDescriptor rebuilt = cd;
  Propagator::rebuildValStrings(rebuilt, attributes);
  EXPECT_THAT(Lines(rebuilt), ElementsAre("User.manager=cn=A,ou=B", "User.opType=x=y", "bare=bare"));
}

}  // namespace
}  // namespace nim::lumbra::testing

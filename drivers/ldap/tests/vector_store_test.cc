/*
 * Covers the packed form of vector steps, the vector held in memory, and the store that moves
 * vectors to and from a directory. Steps are set on a CallVector, packed by SerializeSteps and
 * unpacked again by RebuildSteps. A VectorStore creates its search base when constructed, keeps
 * added vectors in memory until Save writes the changed ones, and deletes entries at once. Store
 * tests check results through a second store or a search by the server, so that they see the
 * directory and not the first store's memory. Refusals are reported by ZQMVecException.
 */
#include "vectors/vector_store.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include "ldap_test_support.h"

using namespace nim::ldap;

namespace nim::test {
namespace {

using ZQMVectors::CallVector;
using ZQMVectors::kMaxSteps;
using ZQMVectors::VectorStep;
using ZQMVectors::VectorStore;
using ZQMVectors::ZQMVecException;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Gives the unpacked steps as text, for example "3{x=three;}1{}" for a step with one attribute
// followed by a step with none. The result of RebuildSteps is ignored, so a damaged buffer shows
// whatever steps were kept.
std::string Unpacked(const std::string& buffer) {
  CallVector vector;
  vector.SetStepsBuffer(buffer.data(), buffer.size());
  vector.RebuildSteps();
  std::string out;
  for (const auto& step : vector.Steps()) {
    out += std::to_string(step.Number()) + "{";
    for (const auto& [name, value] : step.Attributes()) out += name + "=" + value + ";";
    out += "}";
  }
  return out;
}

TEST(VectorPacking, RecordsFollowTheStepListAndNameOrder) {
  CallVector vector;
  vector.SetStepAttribute(2, "b", "2");
  vector.SetStepAttribute(2, "a", "1");
  ASSERT_TRUE(vector.SerializeSteps());
  // A record is the step number in four bytes, lowest first, then each name and value with a NUL
  // behind it, then 0xFF. Names are sorted, so "a" comes before "b" although it was set later.
  EXPECT_EQ(vector.StepsBuffer(), Bytes({2, 0, 0, 0, 'a', 0, '1', 0, 'b', 0, '2', 0, 0xFF}));

  CallVector ordered;
  ordered.SetStepAttribute(3, "x", "three");
  ordered.AddStep(VectorStep(1));
  ordered.SerializeSteps();
  // Steps stay in the order they were added, 3 before 1. The first record takes 4 + 2 + 6 + 1 = 13
  // bytes and the step without attributes 4 + 1 = 5, which makes the 18 bytes of the buffer.
  EXPECT_EQ(ordered.StepsBuffer(), Bytes({3, 0, 0, 0, 'x', 0, 't', 'h', 'r', 'e', 'e', 0, 0xFF, 1, 0, 0, 0, 0xFF}));
  EXPECT_EQ(Unpacked(ordered.StepsBuffer()), "3{x=three;}1{}");
  EXPECT_EQ(ordered.Steps()[0].SerializedSize() + ordered.Steps()[1].SerializedSize(), ordered.StepsBuffer().size());
}

TEST(VectorPacking, UnpackingTable) {
  const struct {
    const char* what;
    std::string buffer;
    std::string steps;
  } cases[] = {
      {"empty", "", ""},
      {"last record without its end is dropped", Bytes({1, 0, 0, 0, 'a', 0, 'b', 0, 0xFF, 2, 0, 0, 0, 'c', 0}),
       "1{a=b;}"},
      {"name without value", Bytes({4, 0, 0, 0, 'n', 0, 0xFF}), "4{n=;}"},
      {"text cut off by the end", Bytes({4, 0, 0, 0, 'n', 0, 'v', 0, 'x', 'y', 0xFF}), "4{n=v;}"},
      {"negative number", Bytes({0xFE, 0xFE, 0xFE, 0xFE, 0xFF}), "-16843010{}"},
      {"record too short for a number", Bytes({1, 0, 0xFF, 5, 0, 0, 0, 0xFF}), "5{}"},
      {"repeated number keeps the first", Bytes({1, 0, 0, 0, 'a', 0, '1', 0, 0xFF, 1, 0, 0, 0, 'a', 0, '2', 0, 0xFF}),
       "1{a=1;}"},
  };
  // Damage costs only the part it touches: a record with fewer than four bytes before its 0xFF is
  // skipped and the next one is read, and a text without its NUL is dropped while earlier pairs
  // stay. Numbers are signed, so four bytes of 0xFE read as -16843010.
  for (const auto& c : cases) EXPECT_EQ(Unpacked(c.buffer), c.steps) << c.what;
}

TEST(VectorPacking, ManyStepsUnpackUpToTheLimitAndNoFurther) {
  // Step numbers whose bytes hold no 0xFF, each with one attribute.
  auto packed = [](size_t steps) {
    std::string buffer;
    for (uint32_t n = 1, made = 0; made < steps; ++n) {
      // A 0xFF inside the number would end the record early, so numbers such as 255 and 511 are
      // passed over. The top byte needs no check, as it stays 0 for so few steps.
      if ((n & 0xFF) == 0xFF || ((n >> 8) & 0xFF) == 0xFF || ((n >> 16) & 0xFF) == 0xFF) continue;
      for (int i = 0; i < 4; ++i) buffer.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
      // The length is given because the text holds NULs and would otherwise be cut after "a".
      buffer.append("a\0v\0\xFF", 5);
      ++made;
    }
    return buffer;
  };
  CallVector vector;
  const std::string full = packed(kMaxSteps);
  vector.SetStepsBuffer(full.data(), full.size());
  ASSERT_TRUE(vector.RebuildSteps());
  EXPECT_EQ(vector.StepCount(), kMaxSteps);
  // The last number is not the step count: with 39 numbers passed over, the 10000th step has
  // number 10039, so it is taken from the list.
  EXPECT_EQ(vector.FindStep(static_cast<int32_t>(vector.Steps().back().Number())).GetAttribute("a"), "v");

  const std::string beyond = packed(kMaxSteps + 1);
  vector.SetStepsBuffer(beyond.data(), beyond.size());
  try {
    vector.RebuildSteps();
    ADD_FAILURE() << "a buffer beyond the limit was unpacked";
  } catch (const ZQMVecException& e) {
    EXPECT_NE(e.Text().find("more than the 10000 allowed"), std::string::npos) << e.Text();
  }
  // The vector still held the steps of the full buffer before this call; the refusal clears those
  // too.
  EXPECT_EQ(vector.StepCount(), 0u) << "nothing of a refused buffer is kept";
}

TEST(VectorPacking, BytesThatWouldSplitARecordAreRefused) {
  const struct {
    int step;
    std::string name;
    std::string value;
  } cases[] = {{255, "a", "1"},    {511, "a", "1"},   {-1, "a", "1"},
               {1, "a", "x\xFFy"}, {1, "a\xFF", "1"}, {1, "a", std::string("x\0y", 3)}};
  // The numbers 255, 511 and -1 each have 0xFF as their lowest byte, which would end the record at
  // once. A NUL in a value would end it early, and "x\0y" would come back as the value "x"
  // followed by a stray name "y".
  for (const auto& c : cases) {
    CallVector vector;
    vector.SetStepAttribute(c.step, c.name, c.value);
    EXPECT_THROW(vector.SerializeSteps(), ZQMVecException) << c.step << " " << c.value;
    EXPECT_TRUE(vector.StepsBuffer().empty());
  }
}

TEST(CallVectorModel, NumbersStepsAndCopies) {
  CallVector vector;
  EXPECT_EQ(vector.Number(), -1);
  EXPECT_FALSE(vector.IsChanged());
  vector.SetAttribute("korvvectornumber", "7");
  // Attribute names are compared without regard to case, so this replaces the 7 set above instead
  // of adding a second attribute, and the name is reported as "korvVectorNumber".
  vector.SetNumber(12);
  EXPECT_EQ(vector.GetAttributeNames(), std::vector<std::string>{"korvVectorNumber"});
  EXPECT_EQ(vector.GetAttribute("korvVectorNumber"), "12");
  EXPECT_THROW(vector.GetAttribute("missing"), ZQMVecException);
  EXPECT_THROW(vector.FindStep(1), ZQMVecException);
  vector.SetStepAttribute(1, "a", "1");
  EXPECT_THROW(vector.AddStep(VectorStep(1)), ZQMVecException);

  CallVector copy(vector);
  // Clearing the mark first makes sure that the step's change alone sets it again. The copy needs
  // steps of its own that report to the copy, or the edit would mark or alter the original.
  copy.ClearChanged();
  copy.FindStep(1).SetAttribute("a", "2");
  EXPECT_TRUE(copy.IsChanged()) << "a step marks the vector that holds it";
  EXPECT_EQ(vector.FindStep(1).GetAttribute("a"), "1");
}

class VectorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Slapd::Options options = DirectoryOptions();
    // Vectors under ou=locked may not be written by anyone but the root DN.
    options.acls = {"access to dn.subtree=\"ou=locked,o=test\" by * read", "access to * by * read"};
    slapd_ = std::make_unique<Slapd>(options);
    // The base is added here by the server's own tool, because an anonymous store could not create
    // it.
    slapd_->Add("dn: ou=locked,o=test\nobjectClass: organizationalUnit\nou: locked\n");
    store_ = ConnectedStore(*slapd_, slapd_->port());
  }
  LDAP* Handle() { return store_->GetConnection()->GetHandle(); }

  MessageRecord messages_;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<LDAPStore> store_;
};

TEST_F(VectorStoreTest, ConstructionCreatesTheSearchBaseOrRefuses) {
  VectorStore store(Handle(), "ou=vectors,o=test", false);
  const std::string ldif = slapd_->Search("ou=vectors,o=test", "(objectClass=*)", "base");
  EXPECT_NE(ldif.find("objectClass: organizationalUnit"), std::string::npos) << ldif;
  EXPECT_NE(ldif.find("ou: vectors"), std::string::npos) << ldif;

  // The exact texts tell a missing handle, an empty base and a base that cannot be created apart;
  // the exception type is the same for all of them.
  const struct {
    LDAP* handle;
    const char* base;
    const char* text;
  } failures[] = {{nullptr, "ou=x,o=test", "Unable to initialize: LDAP pointer is null"},
                  {Handle(), "", "Invalid search base"},
                  {Handle(), "ou=x,o=elsewhere", "Bad searchbase"},
                  {Handle(), "cn=x,o=test", "Bad searchbase"}};
  for (const auto& f : failures) {
    try {
      VectorStore failing(f.handle, f.base, false);
      ADD_FAILURE() << f.base;
    } catch (const ZQMVecException& e) {
      EXPECT_EQ(e.Text(), f.text) << f.base;
    }
  }
}

TEST_F(VectorStoreTest, SavedVectorsReloadEqual) {
  CallVector vector;
  vector.SetNumber(12);
  vector.SetAttribute("korvVectorName", "Sales");
  vector.SetAttribute("description", "");
  vector.SetStepAttribute(3, "action", "goto");
  vector.SetStepAttribute(1, "action", "queue");
  vector.SetStepAttribute(1, "skill", "");
  {
    VectorStore store(Handle(), "ou=vectors,o=test", false);
    // A vector without a number is turned down with false, while a number already in the store
    // throws.
    EXPECT_FALSE(store.AddVector(CallVector())) << "a vector without number";
    ASSERT_TRUE(store.AddVector(vector));
    EXPECT_THROW(store.AddVector(vector), ZQMVecException);
    EXPECT_TRUE(store.Save());
    // A successful save clears the mark, which keeps the next Save from writing the vector again.
    EXPECT_FALSE(store.GetVector(12).IsChanged());
  }
  const std::string ldif = slapd_->Search("korvVectorNumber=12,ou=vectors,o=test", "(objectClass=*)", "base");
  // The double colon marks a base64 value in LDIF, which the packed steps need because they
  // contain NUL and 0xFF bytes.
  EXPECT_NE(ldif.find("korvVectorSteps:: "), std::string::npos) << ldif;
  EXPECT_NE(ldif.find("description:: IA=="), std::string::npos) << "an empty text is written as a blank\n" << ldif;

  VectorStore loaded(Handle(), "ou=vectors,o=test", true);
  ASSERT_EQ(loaded.Size(), 1u);
  // With -1 the store hands out its vector without being told the number; this one is number 12.
  CallVector& read = loaded.GetVector(-1);
  EXPECT_EQ(read.Number(), 12);
  EXPECT_EQ(read.GetAttribute("korvVectorName"), "Sales");
  EXPECT_EQ(read.GetAttribute("korvVectorNumber"), "12");
  EXPECT_FALSE(read.HasAttribute("objectClass"));
  ASSERT_EQ(read.StepCount(), 2u);
  // The order of the steps survives the directory: 3 was set before 1 and still comes first.
  EXPECT_EQ(read.Steps()[0].Number(), 3);
  EXPECT_EQ(read.FindStep(1).GetAttribute("action"), "queue");
  EXPECT_FALSE(read.IsChanged());

  // Nothing changed: Save sends nothing, so it succeeds even with the server gone.
  slapd_->Stop();
  EXPECT_TRUE(loaded.Save());
  slapd_->Start();
}

TEST_F(VectorStoreTest, ASearchBaseWithAnEscapedCommaIsOneEntry) {
  {
    VectorStore store(Handle(), "ou=Sales\\, North,ou=vectors,o=test", false);
    CallVector vector;
    vector.SetNumber(7);
    vector.SetAttribute("korvVectorName", "Night");
    ASSERT_TRUE(store.AddVector(vector));
    EXPECT_TRUE(store.Save());
  }
  const std::string base = slapd_->Search("ou=vectors,o=test", "(ou=Sales, North)", "one");
  EXPECT_NE(base.find("ou: Sales, North"), std::string::npos) << "created whole, not cut at the comma\n" << base;
  // The comma is escaped as "\2C" here and as "\," above. Both name the same entry, so the vector
  // saved through the first form is found through the second.
  VectorStore loaded(Handle(), "ou=Sales\\2C North,ou=vectors,o=test", true);
  ASSERT_EQ(loaded.Size(), 1u);
  EXPECT_EQ(loaded.GetVector(-1).Number(), 7);
  EXPECT_EQ(loaded.GetVector(-1).GetAttribute("korvVectorName"), "Night");
}

TEST_F(VectorStoreTest, ModifyAndDeleteReachTheEntry) {
  {
    VectorStore store(Handle(), "ou=vectors,o=test", false);
    CallVector vector;
    vector.SetNumber(5);
    vector.SetAttribute("korvVectorName", "before");
    store.AddVector(vector);
    store.Save();
  }
  VectorStore store(Handle(), "ou=vectors,o=test", true);
  // GetVector returns a reference into the store, so these edits change the vector that Save
  // writes.
  store.GetVector(5).SetAttribute("korvVectorName", "after");
  store.GetVector(5).SetStepAttribute(1, "a", "b");
  EXPECT_TRUE(store.Save());
  EXPECT_NE(slapd_->Search("ou=vectors,o=test", "(korvVectorName=after)", "one").find("dn: korvVectorNumber=5"),
            std::string::npos);
  EXPECT_FALSE(store.DeleteVector(6));
  // No Save follows: the delete itself removes the entry and drops the vector from the store.
  EXPECT_TRUE(store.DeleteVector(5));
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_EQ(slapd_->Search("ou=vectors,o=test", "(objectClass=*)", "one").find("dn: "), std::string::npos);
}

TEST_F(VectorStoreTest, AFailedWriteCountsAndIsRetried) {
  // Bound anonymously: may read everything, write nothing.
  CCLDAP::Connection anonymous("127.0.0.1", false, "", 5000, slapd_->port());
  nim::net::ReachabilityOptions reach;
  reach.mode = nim::net::ReachabilityMode::kTcp;
  anonymous.SetReachability(reach);
  ASSERT_TRUE(anonymous.Connect("", "", 3));

  // The base exists from SetUp, so this store can be constructed although its connection may not
  // write.
  VectorStore store(anonymous.GetHandle(), "ou=locked,o=test", false);
  CallVector vector;
  vector.SetNumber(3);
  vector.SetStepAttribute(1, "a", "b");
  store.AddVector(vector);
  try {
    store.Save();
    ADD_FAILURE() << "the write was refused";
  } catch (const ZQMVecException& e) {
    EXPECT_EQ(e.Text(), "1 errors during save.");
  }
  ASSERT_EQ(store.ErrorTexts().size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The vector's number leads the text, which tells several failures in one save apart.
  EXPECT_EQ(store.ErrorTexts()[0].rfind("Vector 3 - ", 0), 0u) << store.ErrorTexts()[0];
  // The mark stays after a failed write, so a later Save tries the vector again.
  EXPECT_TRUE(store.GetVector(3).IsChanged());

  // The same vector, given to a store that may write, is written then.
  VectorStore writer(Handle(), "ou=locked,o=test", false);
  writer.AddVector(store.GetVector(3));
  EXPECT_TRUE(writer.Save());
  VectorStore loaded(Handle(), "ou=locked,o=test", true);
  EXPECT_EQ(loaded.GetVector(3).FindStep(1).GetAttribute("a"), "b");
}

TEST_F(VectorStoreTest, AnUnstorableStepFailsTheSaveAndWritesNothing) {
  VectorStore store(Handle(), "ou=vectors,o=test", false);
  CallVector vector;
  vector.SetNumber(8);
  vector.SetStepAttribute(255, "a", "b");
  store.AddVector(vector);
  EXPECT_THROW(store.Save(), ZQMVecException);
  // Packing fails before anything is sent, so not even an entry without its steps is left.
  EXPECT_EQ(slapd_->Search("ou=vectors,o=test", "(objectClass=*)", "one").find("dn: "), std::string::npos);
}

}  // namespace
}  // namespace nim::test

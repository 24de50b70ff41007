/*
 * Checks the behaviour of the Registry interface against its two stores. The parameterized cases
 * reach the store only through reg(), so the file-backed and the in-memory store must give
 * identical answers on names, bytes, size limits and deletion. The plain tests after them build
 * one store class directly, for what only that class can show: sharing a file, an unwritable or
 * locked file, and failures switched on by the test. No case relies on keys left by another.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "registry/registry.h"
#include "support/hung_ini_writer.h"
#include "support/temp_dir.h"

namespace nim::registry {
namespace {

enum class Store { kFile, kMemory };

class RegistryTest : public ::testing::TestWithParam<Store> {
 protected:
  RegistryTest() {
    if (GetParam() == Store::kFile)
      store_ = std::make_unique<FileRegistry>(dir_.File("registry.ini"));
    else
      store_ = std::make_unique<MemoryRegistry>();
  }
  Registry& reg() { return *store_; }

  // Declared before the store, so it is destroyed after it: the store never outlives the object
  // that stands for its folder.
  test::TempDir dir_;
  std::unique_ptr<Registry> store_;
};

TEST_P(RegistryTest, KeysAreCreatedWithTheirParentsAndListedWithoutRegardToCase) {
  EXPECT_FALSE(reg().KeyExists("SOFTWARE\\A"));
  ASSERT_TRUE(reg().CreateKey("SOFTWARE\\A\\Agt1", "cls"));
  ASSERT_TRUE(reg().CreateKey("software\\a\\agt0", "cls"));
  // This names the existing "agt0" in another case, so it adds only "deeper" and the old spelling
  // stays. The expected list also fixes the order: "agt0" comes before "Agt1" although it was made
  // later and a plain byte comparison would put the capital first.
  ASSERT_TRUE(reg().CreateKey("SOFTWARE\\A\\Agt0\\deeper", "cls"));
  EXPECT_TRUE(reg().KeyExists("SOFTWARE"));
  EXPECT_TRUE(reg().KeyExists("Software\\a"));
  // A key keeps the spelling it was made with.
  EXPECT_EQ(reg().SubKeys("SOFTWARE\\A"), (std::vector<std::string>{"agt0", "Agt1"}));
  EXPECT_EQ(reg().SubKeys("SOFTWARE"), std::vector<std::string>{"A"});
  EXPECT_TRUE(reg().SubKeys("SOFTWARE\\A\\Agt1").empty());
  // A sibling whose name merely begins like the key is no sub-key.
  ASSERT_TRUE(reg().CreateKey("SOFTWARE\\AB", ""));
  EXPECT_EQ(reg().SubKeys("SOFTWARE\\A").size(), 2u);
}

TEST_P(RegistryTest, ValuesKeepEveryByteOfTheirNameAndData) {
  // Brackets, semicolon and equals sign all have a meaning in ini syntax, so a store that wrote
  // them unescaped would lose the key or split it.
  const std::string key = "K\\Odd [name]; x=y";
  ASSERT_TRUE(reg().CreateKey(key, ""));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Name", "plain"},
      {" a=b; [c] ", " lines\r\nand\ttabs %41 = \"quoted\" "},
      {"empty", ""},
      {"utf8", "Gr\xC3\xBC\xC3\x9F"},
  };
  for (const auto& [name, data] : cases) ASSERT_TRUE(reg().SetString(key, name, data)) << name;
  // The length of 3 is needed: built from the literal alone, the string would stop at the leading
  // NUL and be empty.
  ASSERT_TRUE(reg().SetValue(key, "bin", Value{ValueType::kBinary, std::string("\0\x01\xff", 3)}));
  for (const auto& [name, data] : cases) {
    Value v;
    ASSERT_EQ(reg().QueryValue(key, name, 5000, &v), QueryStatus::kOk) << name;
    EXPECT_EQ(v.type, ValueType::kString);
    EXPECT_EQ(v.data, data) << name;
  }
  Value v;
  ASSERT_EQ(reg().QueryValue(key, "BIN", 5000, &v), QueryStatus::kOk);
  EXPECT_EQ(v.type, ValueType::kBinary);
  EXPECT_EQ(v.data, std::string("\0\x01\xff", 3));
  // Rewriting replaces, whatever the case of the name.
  ASSERT_TRUE(reg().SetString(key, "NAME", "second"));
  ASSERT_EQ(reg().QueryValue(key, "name", 5000, &v), QueryStatus::kOk);
  EXPECT_EQ(v.data, "second");
}

TEST_P(RegistryTest, QueriesAreBoundedAndTellWhatIsMissing) {
  ASSERT_TRUE(reg().CreateKey("K", ""));
  ASSERT_TRUE(reg().SetString("K", "v", std::string(9, 'x')));
  // Preset with another type and text, so that the refused query below can be seen to leave the
  // caller's value untouched.
  Value v{ValueType::kNumber, "kept"};
  // A string takes its NUL too: nine characters need ten bytes.
  EXPECT_EQ(reg().QueryValue("K", "v", 9, &v), QueryStatus::kMoreData);
  EXPECT_EQ(v.data, "kept");
  EXPECT_EQ(reg().QueryValue("K", "v", 10, &v), QueryStatus::kOk);
  EXPECT_EQ(reg().QueryValue("K", "other", 10, &v), QueryStatus::kNoValue);
  EXPECT_EQ(reg().QueryValue("L", "v", 10, &v), QueryStatus::kNoKey);
  // Setting a value does not create its key, unlike CreateKey, which makes missing parents.
  EXPECT_FALSE(reg().SetString("L", "v", "no key, no value"));
  EXPECT_FALSE(reg().KeyExists("L"));
}

TEST_P(RegistryTest, DeleteTakesOnlyKeysWithoutSubKeys) {
  ASSERT_TRUE(reg().CreateKey("A\\B\\C", ""));
  ASSERT_TRUE(reg().SetString("A\\B\\C", "v", "1"));
  EXPECT_FALSE(reg().DeleteKey("A\\B"));
  EXPECT_TRUE(reg().DeleteKey("a\\b\\c"));
  EXPECT_FALSE(reg().KeyExists("A\\B\\C"));
  EXPECT_FALSE(reg().DeleteKey("A\\B\\C"));
  // A key made again starts without the old values.
  ASSERT_TRUE(reg().CreateKey("A\\B\\C", ""));
  Value v;
  EXPECT_EQ(reg().QueryValue("A\\B\\C", "v", 10, &v), QueryStatus::kNoValue);
  EXPECT_TRUE(reg().DeleteKey("A\\B\\C"));
  EXPECT_TRUE(reg().DeleteKey("A\\B"));
  EXPECT_TRUE(reg().SubKeys("A").empty());
}

// The lambda supplies the last part of each test name, so a failure reads as ending in "/File" or
// "/Memory" instead of an index.
INSTANTIATE_TEST_SUITE_P(Stores, RegistryTest, ::testing::Values(Store::kFile, Store::kMemory),
                         [](const auto& info) { return info.param == Store::kFile ? "File" : "Memory"; });

TEST(FileRegistryTest, AnotherStoreOnTheSameFileSeesTheChanges) {
  test::TempDir dir;
  FileRegistry first(dir.File("registry.ini"));
  ASSERT_TRUE(first.CreateKey("K\\L", ""));
  ASSERT_TRUE(first.SetString("K\\L", "v", "text"));
  // Opened while the first store is still alive, so the text must already be in the file and not
  // wait for the first store's destructor.
  FileRegistry second(dir.File("registry.ini"));
  Value v;
  ASSERT_EQ(second.QueryValue("K\\L", "v", 100, &v), QueryStatus::kOk);
  EXPECT_EQ(v.data, "text");
}

TEST(FileRegistryTest, AFileThatCannotBeWrittenFailsEveryChange) {
  test::TempDir dir;
  FileRegistry reg(dir.File("no/such/folder/registry.ini"));
  EXPECT_FALSE(reg.CreateKey("K", ""));
  EXPECT_FALSE(reg.KeyExists("K"));
}

// A change while another writer of registry.ini hangs holding its lock
// fails within the writers' bound, and the value stays what it was.
TEST(FileRegistryTest, AChangeBehindAHungWriterFailsAndKeepsTheValue) {
  test::TempDir dir;
  const std::string path = dir.File("registry.ini");
  FileRegistry reg(path);
  ASSERT_TRUE(reg.CreateKey("K", ""));
  ASSERT_TRUE(reg.SetString("K", "v", "before"));
  {
    // The block limits the hung writer's life; after it the same change is tried again and must
    // succeed.
    test::HungIniWriter hung(path, std::chrono::milliseconds(200));
    EXPECT_FALSE(reg.SetString("K", "v", "after"));
  }
  Value v;
  ASSERT_EQ(reg.QueryValue("K", "v", 100, &v), QueryStatus::kOk);
  EXPECT_EQ(v.data, "before");
  EXPECT_TRUE(reg.SetString("K", "v", "after"));
}

TEST(MemoryRegistryTest, RefusesTheWritesItIsToldTo) {
  MemoryRegistry reg;
  ASSERT_TRUE(reg.CreateKey("K", ""));
  reg.FailValueWrites("Port");
  EXPECT_TRUE(reg.SetString("K", "Name", "x"));
  // Refused although the test asked for "Port": the name is matched without regard to case, while
  // other names are still written.
  EXPECT_FALSE(reg.SetString("K", "port", "x"));
  reg.FailKeyCreation(true);
  EXPECT_FALSE(reg.CreateKey("L", ""));
}

}  // namespace
}  // namespace nim::registry

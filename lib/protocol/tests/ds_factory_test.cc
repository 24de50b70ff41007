/*
 * Exercises the path from a configuration store to a working driver: the store names a plug-in,
 * the name is resolved to a file, the library is loaded and its entry point builds the driver.
 * Successful loads stay in a process-wide cache keyed by the name as configured, so several names
 * can lead to one module. A built driver takes over its store, while a failed request leaves the
 * store with the caller. The tests record messages to see which failures are reported and use
 * counting stores to see when a store is deleted.
 */
#include "protocol/ds_factory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "plugin/shared_library.h"
#include "protocol/messages.h"
#include "support/stubdriver/stub_driver.h"
#include "support/temp_dir.h"

using nim::protocol::CWinConfigEx;
using nim::protocol::DriverLibrary;
using nim::protocol::DSFactory;
using nim::protocol::DSProtocol;
using nim::protocol::GetDriverCache;
namespace msg = nim::protocol::msg;

namespace {

using namespace nim::protocol_msg;
using nim::test::DriverConfig;
using nim::test::Message;
using nim::test::MessageLog;
using nim::test::Text;

// Each test names its plug-ins in its own way, so that the process-wide
// cache, which keeps every loaded name, does not carry one test's load into
// the next.
std::string CopyOfStub(const nim::test::TempDir& dir, const std::string& file) {
  const std::string target = dir.File(file);
  std::filesystem::copy_file(nim::test::StubDriverPath(), target);
  return target;
}

// Asks the plug-in layer instead of the driver cache, so a library left open without a cache entry
// would still be noticed.
bool IsLoaded(const std::string& path) { return nim::plugin::IsSharedLibraryLoaded(path); }

TEST(DSFactoryTest, TwoConfigurationsShareOneLoadAndOwnTheirStores) {
  const std::string path = nim::test::StubDriverPath();
  // The counters are declared before the drivers because each store writes to its counter when it
  // is deleted, which may be as late as the end of the test.
  std::atomic<int> first_deleted{0};
  std::atomic<int> second_deleted{0};
  MessageLog log;
  std::unique_ptr<DSProtocol> first(DSFactory::GetProtocol(DriverConfig(&first_deleted, path, "dsmA")));
  std::unique_ptr<DSProtocol> second(DSFactory::GetProtocol(DriverConfig(&second_deleted, path, "dsmB")));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(log.Take(), std::vector<Message>{});

  ASSERT_EQ(GetDriverCache().count(path), 1u);
  const DriverLibrary& record = GetDriverCache().at(path);
  EXPECT_TRUE(record.m_bLoaded);
  EXPECT_NE(record.m_hModule, nullptr);
  EXPECT_EQ(record.m_strPath, path);

  // The drivers are the stub's, built on their own id and store.
  auto* stub_a = nim::test::StubControl(first.get());
  auto* stub_b = nim::test::StubControl(second.get());
  ASSERT_NE(stub_a, nullptr);
  ASSERT_NE(stub_b, nullptr);
  EXPECT_EQ(stub_a->DsmId(), "dsmA");
  EXPECT_EQ(stub_b->DsmId(), "dsmB");

  // Deleting a driver deletes its own store and leaves the other one alone, even though both came
  // from the same loaded library.
  first.reset();
  EXPECT_EQ(first_deleted, 1);
  EXPECT_EQ(second_deleted, 0);
  second.reset();
  EXPECT_EQ(first_deleted, 1);
  EXPECT_EQ(second_deleted, 1);
}

// The forms a stored configuration may use for one plug-in; the program's
// own folder is a driver folder.
TEST(DSFactoryTest, NamesOfOtherPlatformsFindThePlugin) {
  const std::string folder = nim::protocol::ExecutableFolder();
  // Each name below must lead to this one file: a Windows folder is ignored, ".dll" and a missing
  // "lib" or ".so" are bridged, and letter case does not matter.
  const std::string expected = folder + "/libstubdriver.so";
  const std::vector<std::string> names = {
      "stubdriver.dll",      "StubDriver.dll",        "STUBDRIVER.DLL",       "libstubdriver.so",
      "libStubDriver.so",    "stubdriver",            "StubDriver",           "C:\\Nimbrel\\bin\\StubDriver.dll",
      "\\\\host\\x\\stubdriver.dll", folder + "/stubdriver.dll", folder + "/libStubDriver.so",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(nim::protocol::FindDriverFile(name), expected);
  }
  // The absolute path must fail although the program's folder holds a file of that name: unlike
  // the Windows paths above, it is not searched for elsewhere. A bare ".dll" leaves no name to
  // look for.
  for (const std::string& name : {std::string("nosuchdriver.dll"), std::string("/nonexistent/libstubdriver.so"),
                                  std::string(""), std::string(".dll")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(nim::protocol::FindDriverFile(name), "");
  }

  std::atomic<int> deleted{0};
  std::unique_ptr<DSProtocol> driver(
      DSFactory::GetProtocol(DriverConfig(&deleted, "C:\\Program Files\\StubDriver.dll")));
  ASSERT_NE(nim::test::StubControl(driver.get()), nullptr);
}

// The environment names extra driver folders, searched before the
// program's own.
TEST(DSFactoryTest, EnvironmentFolderComesFirst) {
  nim::test::TempDir first;
  nim::test::TempDir second;
  const std::string copy = CopyOfStub(second, "libEnvDriver.so");
  // The double colon makes an empty entry between the two folders. It must be dropped, which is
  // why three folders are expected below and not four.
  const std::string value = first.path() + "::" + second.path();
  ASSERT_EQ(::setenv(nim::protocol::kDriverPathVariable, value.c_str(), 1), 0);
  EXPECT_EQ(nim::protocol::DriverFolders(),
            (std::vector<std::string>{first.path(), second.path(), nim::protocol::ExecutableFolder()}));
  EXPECT_EQ(nim::protocol::FindDriverFile("envdriver.dll"), copy);
  std::atomic<int> deleted{0};
  std::unique_ptr<DSProtocol> driver(DSFactory::GetProtocol(DriverConfig(&deleted, "EnvDriver.dll")));
  ::unsetenv(nim::protocol::kDriverPathVariable);
  // This check waits until the variable is unset, because a failing ASSERT leaves the test at once
  // and would let the extra folders leak into later tests.
  ASSERT_NE(nim::test::StubControl(driver.get()), nullptr);
  // The key is the name as the store gave it, while m_strPath holds the file that was found for
  // it.
  EXPECT_EQ(GetDriverCache().at("EnvDriver.dll").m_strPath, copy);
}

TEST(DSFactoryTest, MissingFileIsReportedNotKeptAndTriedAgain) {
  nim::test::TempDir dir;
  const std::string path = dir.File("libLater.so");
  std::atomic<int> deleted{0};
  MessageLog log;
  // The unique_ptr keeps the store through the failed request; release() further down gives it up
  // once the library exists and a driver can take it over.
  std::unique_ptr<CWinConfigEx> config(DriverConfig(&deleted, path));
  EXPECT_EQ(DSFactory::GetProtocol(config.get()), nullptr);
  EXPECT_EQ(deleted, 0);  // still the caller's
  const std::vector<Message> got = log.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, msg::MSG_ERROR);
  // Only the start of the message is compared, so details that follow the formatted text may vary.
  const std::string head = Text(IDS_DRIVER_LOAD_ERROR, path.c_str(), Text(IDS_DLL_LOAD_ERROR, 2).c_str());
  EXPECT_EQ(got[0].text.substr(0, head.size()), head) << got[0].text;
  // A cached failure would block the second request, which uses the same name after the file has
  // appeared.
  EXPECT_EQ(GetDriverCache().count(path), 0u);

  // The plug-in appears: the next request loads it.
  CopyOfStub(dir, "libLater.so");
  std::unique_ptr<DSProtocol> driver(DSFactory::GetProtocol(config.release()));
  EXPECT_NE(nim::test::StubControl(driver.get()), nullptr);
  EXPECT_EQ(GetDriverCache().count(path), 1u);
  EXPECT_EQ(log.Take(), std::vector<Message>{});
}

TEST(DSFactoryTest, LibraryWithoutEntryPointIsUnloaded) {
  const std::string path = nim::test::NoEntryPath();
  std::atomic<int> deleted{0};
  MessageLog log;
  std::unique_ptr<CWinConfigEx> config(DriverConfig(&deleted, path));
  // The second round shows that a failure is not remembered: the same store gives the full error
  // message again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(DSFactory::GetProtocol(config.get()), nullptr);
    EXPECT_EQ(log.Take(), (std::vector<Message>{{msg::MSG_ERROR, Text(IDS_DRIVER_LOAD_ERROR, path.c_str(),
                                                                      Text(IDS_DLL_MISSING_ENTRY, path.c_str(),
                                                                           "GetDSProtocol")
                                                                          .c_str())}}));
    EXPECT_EQ(GetDriverCache().count(path), 0u);
    // This library does open, and only the search for its entry point fails, so it has to be
    // closed again and not just left out of the cache.
    EXPECT_FALSE(IsLoaded(path));
  }
}

TEST(DSFactoryTest, NullStoreAndRefusingEntryGiveNoDriver) {
  MessageLog log;
  EXPECT_EQ(DSFactory::GetProtocol(nullptr), nullptr);
  std::atomic<int> deleted{0};
  std::unique_ptr<CWinConfigEx> config(DriverConfig(&deleted, nim::test::StubDriverPath()));
  config->PutString("_Protocol_", "StubRefuse", "1");
  // Starts as false so that the true expected below must come from the call. The store is not
  // deleted either, so the unique_ptr remains its owner.
  bool kept = false;
  EXPECT_EQ(DSFactory::GetProtocol(config.get(), &kept), nullptr);
  EXPECT_TRUE(kept);
  EXPECT_EQ(deleted, 0);
  // Neither the null store nor the refusal is reported as an error, unlike a library that cannot
  // be loaded.
  EXPECT_EQ(log.Take(), std::vector<Message>{});
}

// Names differing in letter case are two cache entries over one module.
TEST(DSFactoryTest, LetterCaseVariantsShareTheModule) {
  std::atomic<int> deleted{0};
  std::unique_ptr<DSProtocol> a(DSFactory::GetProtocol(DriverConfig(&deleted, "stubdriver.dll")));
  std::unique_ptr<DSProtocol> b(DSFactory::GetProtocol(DriverConfig(&deleted, "StubDriver.dll")));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Both names resolve to the same file, and the system loader gives back the same handle for a
  // library that is already open.
  EXPECT_EQ(GetDriverCache().at("stubdriver.dll").m_hModule, GetDriverCache().at("StubDriver.dll").m_hModule);
}

}  // namespace

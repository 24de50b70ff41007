// The conversion of the defined DSMs, with a host-name lookup of the test's
// own, against a recording configuration manager in this process.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pennick.h"
#include "support/naming_service.h"
#include "support/recording_config_mgr.h"
#include "support/test_orb.h"

namespace nim::pennick {
namespace {

using nim::test::RecordingConfigMgr;
using Lines = std::vector<std::string>;

// One naming service for the whole test program: the ORB takes its
// reference once.
CORBA::ORB_ptr OrbWithNaming(nim::test::NamingService** names) {
  // Built at the first call and kept to the end of the program, so that the reference handed to
  // the ORB stays good for the tests that follow.
  static nim::test::NamingService shared;
  *names = &shared;
  return nim::test::TestOrb({"-ORBInitRef", shared.InitRef()});
}

// A stored DSM as the service would list it. The server repeats the name, and the enum and
// booleans are set because IDL structs leave them without a value.
Nim::DSInfo Defined(const char* name, const char* host) {
  Nim::DSInfo dsm;
  dsm.dsmName = name;
  dsm.host = host;
  dsm.server = name;
  dsm.configurationID = "Store";
  dsm.state = Nim::null;
  dsm.attached = false;
  dsm.autorun = false;
  return dsm;
}

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first: it sets naming_, from which the next line takes the address to serve the
    // manager at.
    orb_ = OrbWithNaming(&naming_);
    manager_ = RecordingConfigMgr::Serve(naming_->Corbaloc());
  }
  // Makes a new Pennick for each call, so that failures of an earlier conversion do not reach this
  // exit code. An address missing from names_ fails with -2, the number the output is then
  // expected to show. A missing connection gives -1, which is none of the program's exit codes and
  // so cannot pass for kExitFailed.
  int Convert() {
    Pennick pennick(orb_, out_, err_, [this](const std::string& address, std::string* name) {
      const auto it = names_.find(address);
      if (it == names_.end()) return -2;
      *name = it->second;
      return 0;
    });
    if (pennick.ConnectConfigMgr() != Pennick::Connection::kConnected) return -1;
    return pennick.ConvertDSMs();
  }
  // Writes each DSM as name@host, such as "StoreA@localhost", so that one comparison covers which
  // DSMs were sent, in what order and with which host.
  Lines Hosts(const std::vector<Nim::DSInfo>& list) {
    Lines out;
    for (const auto& dsm : list) out.push_back(std::string(dsm.dsmName.in()) + "@" + dsm.host.in());
    return out;
  }

  CORBA::ORB_ptr orb_ = nullptr;
  nim::test::NamingService* naming_ = nullptr;
  RecordingConfigMgr* manager_ = nullptr;
  std::map<std::string, std::string> names_{{"127.0.0.1", "localhost"}, {"10.1.1.1", "pbx.corp"}};
  std::ostringstream out_, err_;
};

const char kHead[] = "DSM conversion mode.\nConverting existing DSMs...\n";
const char kTail[] = "\nAll known DSM's converted.\nExiting normally.\n";

// Two of the four hosts matter for the output: an address that has a name, and a host name that
// needs none. The announced number is still 4, since the list is counted before the two spellings
// of the publishing DSM are passed over.
TEST_F(ConvertTest, EachDefinedDsmIsConvertedAndRegisteredAgain) {
  manager_->SetDefinedDS({Defined("StoreA", "127.0.0.1"), Defined("Pastrel", "10.1.1.1"),
                          Defined("StoreB", "ldap.corp"), Defined("PASTREL", "127.0.0.1")});
  EXPECT_EQ(Convert(), kExitOk);
  EXPECT_EQ(out_.str(), std::string(kHead) +
                            "Converting 4 DSM items...\n"
                            "\tConverting: StoreA (127.0.0.1)\n"
                            "\t***IP address 127.0.0.1 converted to host-name: localhost\n"
                            "StoreA successfully converted \n"
                            "\tConverting: StoreB (ldap.corp)\n"
                            "StoreB successfully converted \n" +
                            kTail);
  EXPECT_EQ(err_.str(), "");
  // The publishing DSM is left alone in any case; a host name is only
  // registered again.
  EXPECT_EQ(Hosts(manager_->definedDS()), (Lines{"StoreA@localhost"}));
  EXPECT_EQ(Hosts(manager_->registered()), (Lines{"StoreA@localhost", "StoreB@ldap.corp"}));
  // The rewritten definition keeps everything else it had.
  const Nim::DSInfo rewritten = manager_->definedDS().at(0);
  EXPECT_STREQ(rewritten.server, "StoreA");
  EXPECT_STREQ(rewritten.configurationID, "Store");
}

TEST_F(ConvertTest, FailedStepsAreReportedAndTheRunEndsWithTwo) {
  const struct {
    const char* what;
    Nim::DSInfo dsm;
    bool defineFails;
    bool registerFails;
    std::string lines;
    Lines defined;
    Lines registered;
  } cases[] = {
      {"address without a name", Defined("StoreC", "10.9.9.9"), false, false,
       "\tConverting: StoreC (10.9.9.9)\n"
       "\t***IP address conversion failure - could not convert 10.9.9.9: (-2)\n"
       "\t   The DSM entry should be manually updated with the appropriate hostname.\n"
       "StoreC successfully converted \n",
       {},
       {"StoreC@10.9.9.9"}},
      {"definition refused", Defined("StoreD", "10.1.1.1"), true, false,
       "\tConverting: StoreD (10.1.1.1)\n"
       "\t***IP address 10.1.1.1 converted to host-name: pbx.corp\n"
       "\t*** Error Updating DSM entry with host-name; the entry should be manually updated.\n"
       "StoreD successfully converted \n",
       {"StoreD@pbx.corp"},
       {"StoreD@pbx.corp"}},
      {"registration refused", Defined("StoreE", "db.corp"), false, true,
       "\tConverting: StoreE (db.corp)\n"
       "DSM \"StoreE\" not registered.\n",
       {},
       {"StoreE@db.corp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The stream and the manager are renewed because the loop shares one fixture; otherwise the
    // output and records of the case before would be compared again.
    out_.str("");
    manager_ = RecordingConfigMgr::Serve(naming_->Corbaloc());
    manager_->SetDefinedDS({c.dsm});
    if (c.defineFails) manager_->RefuseDefineDS(c.dsm.dsmName.in());
    if (c.registerFails) manager_->RefuseRegisterDSM(c.dsm.dsmName.in());
    // The same code for all three cases, also where the DSM was registered in the end: a single
    // failed step is enough for 2.
    EXPECT_EQ(Convert(), kExitItemsFailed);
    EXPECT_EQ(out_.str(), std::string(kHead) + "Converting 1 DSM items...\n" + c.lines + kTail);
    EXPECT_EQ(Hosts(manager_->definedDS()), c.defined);
    EXPECT_EQ(Hosts(manager_->registered()), c.registered);
  }
}

// The fault is raised while the list is fetched, so the output stops before the line with the
// number of items, and neither that line nor the closing text may appear.
TEST_F(ConvertTest, ASystemExceptionEndsTheConversion) {
  manager_->FailListDefinedDS(nim::test::FakeFault::kTransient);
  EXPECT_EQ(Convert(), kExitFailed);
  EXPECT_EQ(out_.str(), kHead);
  // Tests for the beginning only: rfind with position 0 finds the text at the start or not at all.
  // What follows the exception's name is left open.
  EXPECT_EQ(err_.str().rfind("Corba ERROR: TRANSIENT", 0), 0u) << err_.str();
  EXPECT_TRUE(manager_->registered().empty());
}

}  // namespace
}  // namespace nim::pennick

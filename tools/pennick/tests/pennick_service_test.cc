// Pennick against the real administration service on a database of its
// own: what the instruction file names is what the service then gives back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "admin/admin_idl.h"
#include "orb/naming.h"
#include "support/child_process.h"
#include "support/naming_service.h"
#include "support/ostrel_sandbox.h"
#include "support/program_run.h"
#include "support/test_orb.h"

namespace nim::pennick {
namespace {

using Lines = std::vector<std::string>;

// Copies each CORBA string into a std::string, so the result doesn't depend on the sequence's
// lifetime and compares element by element against a plain list. An empty sequence gives an empty
// vector.
Lines ToLines(const Nim::SeqStr& seq) {
  Lines out;
  for (CORBA::ULong i = 0; i < seq.length(); ++i) out.emplace_back(seq[i].in());
  return out;
}

TEST(PennickServiceTest, AnImportIsWhatTheServiceGivesBack) {
  nim::test::OstrelSandbox service("pennick-svc");
  nim::test::NamingService names;
  std::string output;
  // Installing has to succeed before the service is started. Every later step talks to the running
  // service, so a failure here ends the test and prints the installer's output.
  ASSERT_EQ(service.Install(OSTREL_INSTALL, &output), 0) << output;
  std::unique_ptr<nim::test::ChildProcess> ostrel = service.Start(OSTREL_PROGRAM, names.InitRef());

  const auto& dir = service.dir();
  // The two configuration files differ on purpose: this one has CRLF line ends and a blank line
  // between sections, the next has bare LF and a blank line inside a section.
  dir.Write("engine.txt", "[ROUTERHOME]\r\nhome=/opt/nimbrel\r\n\r\n[_lookup_]\r\nDSN=VARNEL\r\n");
  dir.Write("store.txt", "[Connection]\nHost=ldap.corp\n\nPort=389\n");
  // Some keys are left out to show what fills them: Config2 has no class, SE1 no server, and DSM1
  // neither host nor server. DSM2 gives both, so a default that overrode a given value would show.
  dir.Write("import.ini",
            "[general]\nversion=1.0\n"
            "[Configurations]\nConfigCount=2\n"
            "Config1Name=Engine\nConfig1Path=engine.txt\nConfig1Class=Sync\n"
            "Config2Name=Store\nConfig2Path=store.txt\n"
            "[SyncEngines]\nSECount=1\nSE1Name=Main\nSE1Config=Engine\nSE1Host=router.corp\n"
            "[DSMS]\nDSMCount=2\nDSM1Name=StoreA\nDSM1Config=Store\n"
            "DSM2Name=StoreB\nDSM2Config=Store\nDSM2Host=ldap.corp\nDSM2Server=WOLVIN_B\n");
  // import.ini and the files it names are given without a directory, so the run takes the sandbox
  // directory as its last argument. The program gets the same naming service reference the service
  // was started with.
  const nim::test::ProgramRun run =
      nim::test::RunProgram({PENNICK_PROGRAM, "import.ini", "-ORBInitRef", names.InitRef()}, {}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  CORBA::Object_var root = nim::test::Resolve(names.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root);
  // The results are read through the service's own interface, found by name, and not from its
  // database.
  CORBA::Object_var obj = orb::ResolveName(context.in(), "ConfigMgr");
  Nim::ConfigMgr_var config = Nim::ConfigMgr::_narrow(obj);

  Nim::SeqStr_var engine = config->GetConfiguration("Engine", Nim::se);
  // Neither the carriage returns nor the blank line come back: six lines in engine.txt, counting
  // the blank one, give these four, still in file order.
  EXPECT_EQ(ToLines(engine.in()), (Lines{"[ROUTERHOME]", "home=/opt/nimbrel", "[_lookup_]", "DSN=VARNEL"}));
  Nim::SeqStr_var store = config->GetConfiguration("Store", Nim::ds);
  EXPECT_EQ(ToLines(store.in()), (Lines{"[Connection]", "Host=ldap.corp", "Port=389"}));
  // Each class has its own table.
  Nim::SeqStr_var none = config->GetConfiguration("Store", Nim::se);
  EXPECT_EQ(none->length(), 0u);

  Nim::SESeq_var engines = config->ListDefinedSE();
  ASSERT_EQ(engines->length(), 1u);
  EXPECT_STREQ(engines[0].rtrName, "Main");
  // SE1 named no server, so this value doesn't come from import.ini.
  EXPECT_STREQ(engines[0].server, "ZURA");
  EXPECT_STREQ(engines[0].host, "router.corp");
  EXPECT_STREQ(engines[0].configurationID, "Engine");

  Nim::DSInfoSeq_var dsms = config->ListDefinedDS();
  ASSERT_EQ(dsms->length(), 2u);
  EXPECT_STREQ(dsms[0].dsmName, "StoreA");
  EXPECT_STREQ(dsms[0].host, "localhost");
  // Without a server of its own, a DSM gets its name as the server, here StoreA, and localhost as
  // the host.
  EXPECT_STREQ(dsms[0].server, "StoreA");
  EXPECT_STREQ(dsms[0].configurationID, "Store");
  EXPECT_STREQ(dsms[1].dsmName, "StoreB");
  EXPECT_STREQ(dsms[1].host, "ldap.corp");
  EXPECT_STREQ(dsms[1].server, "WOLVIN_B");
  EXPECT_STREQ(dsms[1].configurationID, "Store");

  // A second import of the same file replaces, never doubles.
  const nim::test::ProgramRun again =
      nim::test::RunProgram({PENNICK_PROGRAM, "import.ini", "-ORBInitRef", names.InitRef()}, {}, dir.path());
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  Nim::DSInfoSeq_var after = config->ListDefinedDS();
  // An import that appended would give four entries here, and six lines for Store below instead of
  // three.
  EXPECT_EQ(after->length(), 2u);
  Nim::SeqStr_var storeAfter = config->GetConfiguration("Store", Nim::ds);
  EXPECT_EQ(ToLines(storeAfter.in()), ToLines(store.in()));

  ASSERT_EQ(ostrel->Stop(), 0) << ostrel->Output();
}

}  // namespace
}  // namespace nim::pennick

#pragma once
// What CMailTargetsDlg is opened with in tests: a served configuration
// manager, a recording prompt, a document over an unconnected session and
// the manual mail file in a temporary folder.

#include "mail_targets_dlg.h"
#include "orb_session.h"
#include "recording_prompt.h"
#include "support/temp_dir.h"
#include "tools_fakes.h"
#include "varnel_client_doc.h"

namespace nim::varnel::testing {

struct MailTargetsSetup {
  MailTargetsSetup() {
    ports.configMgr = [this] { return svc.ref.in(); };
    ports.prompt = &prompt;
    ports.manualFile = dir.File(kManualMailFileName);
  }
  ServedConfigMgr svc;
  RecordingPrompt prompt;
  nim::test::TempDir dir{"mailtargets"};
  COrbSession session{&prompt, nullptr};
  CVarnelClientDoc doc{dir.File("varnel.ini"), session, prompt};
  MailTargetsPorts ports;
};

}  // namespace nim::varnel::testing

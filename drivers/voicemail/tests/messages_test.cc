/*
 * Checks how a Vomax API error number becomes a text, an outcome and a lost-session flag, and how
 * the driver's own texts are formatted, by calling the lookups directly without a driver or
 * server.
 */
#include "driver/vomax_messages.h"

#include <gtest/gtest.h>

namespace nim::voicemail::messages {
namespace {

TEST(VomaxMessagesTest, ApiErrorsGiveTextAndOutcome) {
  struct Case {
    int error;
    const char* text;
    Outcome outcome;
    bool loses_session;
  };
  // Besides documented codes the rows probe the edges: the gaps 57 and 71, 76 just past the last
  // code, zero and a negative number. Those fall back to a text that carries the number itself. In
  // these rows the session is lost exactly where the outcome is kConnectionLost.
  const Case cases[] = {
      {1, "Access blocked", kGeneralFailure, false},
      {8, "Number specified is invalid subscriber", kNotFound, false},
      {11, "Connection failed", kConnectionLost, true},
      {12, "Connection Error", kConnectionLost, true},
      {13, "Specified extension is not unique", kAlreadyExists, false},
      {26, "Not connected", kConnectionLost, true},
      {30, "No login active (invalid access key)", kConnectionLost, true},
      {55, "Invalid operation", kGeneralFailure, false},
      {57, "Undocumented Vomax error code 57", kGeneralFailure, false},
      {59, "passwd compliance error", kGeneralFailure, false},
      {70, "Specified address is not unique", kAlreadyExists, false},
      {71, "Undocumented Vomax error code 71", kGeneralFailure, false},
      {75, "Invalid value offset.", kGeneralFailure, false},
      {76, "Undocumented Vomax error code 76", kGeneralFailure, false},
      {0, "Undocumented Vomax error code 0", kGeneralFailure, false},
      {-5, "Undocumented Vomax error code -5", kGeneralFailure, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApiErrorText(c.error), c.text) << c.error;
    EXPECT_EQ(LookUpApiError(c.error).outcome, c.outcome) << c.error;
    EXPECT_EQ(LosesSession(c.error), c.loses_session) << c.error;
  }
}

TEST(VomaxMessagesTest, StringTableHoldsTheDriversTexts) {
  EXPECT_EQ(FormatText(IDS_BAD_CONFIG_VALUE, "conn", "x", "AppTag"),
            "Configuration conn: Invalid or too long value 'x' of AppTag.\n");
  EXPECT_EQ(FormatText(IDS_ADD_INCOMPLETE, 7), "Failed to supply more data on add. Deleting the subscriber id=7.\n");
  // Every documented error has a text id of its own.
  for (int a = 1; a <= 75; ++a) {
    for (int b = a + 1; b <= 75; ++b) {
      const int ia = LookUpApiError(a).text_id, ib = LookUpApiError(b).text_id;
      // Undocumented codes share one id, so 57 against 71 would compare equal and is skipped. 55
      // against 57 is still compared, because a documented code must not use the shared id either.
      if (ia != IDS_UNDOCUMENTED_ERROR) {
        EXPECT_NE(ia, ib) << a << " " << b;
      }
    }
  }
}

}  // namespace
}  // namespace nim::voicemail::messages

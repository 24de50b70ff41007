#include "call_failure.h"

#include <omniORB4/CORBA.h>

#include "exception_id.h"
#include "remote_call.h"

namespace nim::varnel {

CallFailureTexts ConfigurationLoadFailureTexts() {
  return {"CORBA error:  ", "Error!", "Unknown error loading configurations.", "Error!"};
}

std::string CallFailureText(const std::exception_ptr& failure) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const CORBA::SystemException& ex) {
      return GetExceptionId(ex);
    } catch (...) {
    }
  }
  return "Unknown error";
}

void ShowCallFailure(UserPrompt& prompt, const std::exception_ptr& failure, const CallFailureTexts& texts) {
  // The click said once that it stopped waiting; its later calls were not made.
  if (failure && IsLaterCallOfGivenUpClick(failure)) return;
  std::string text = texts.otherText;
  std::string caption = texts.otherCaption;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const CORBA::SystemException& ex) {
      // A call the operator stopped waiting for did not fail: said as such,
      // without "Error!".
      if (IsStoppedWaiting(ex)) {
        text = kStoppedWaitingText;
        caption = kAppTitle;
      } else {
        text = texts.systemLead + GetExceptionId(ex);
        caption = texts.systemCaption;
      }
    } catch (...) {
    }
  }
  prompt.Show(text, caption, PromptButtons::kOk, PromptIcon::kWarning);
}

}  // namespace nim::varnel

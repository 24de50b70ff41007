#pragma once
// The console's box for a remote call that failed, given the exception in
// flight: a CORBA system exception names its repository id, anything else
// (or no exception: a manager that is not there) is an unknown error; both
// with the warning icon.

#include <exception>
#include <string>

#include "ports.h"

namespace nim::varnel {

// The texts of the box. The defaults are the standard box: the repository id
// alone under the application's title, and "Unknown Exception!" titled
// "Error!".
struct CallFailureTexts {
  // Put before the repository id.
  std::string systemLead;
  std::string systemCaption = kAppTitle;
  std::string otherText = "Unknown Exception!";
  std::string otherCaption = "Error!";
};

// The box of the readers of stored configurations: "CORBA error:  " before
// the repository id, else "Unknown error loading configurations."; both
// titled "Error!".
CallFailureTexts ConfigurationLoadFailureTexts();

// What the box says of the failure, without its lead: the stopped-waiting
// text, the exception's id, or "Unknown error".
std::string CallFailureText(const std::exception_ptr& failure);

void ShowCallFailure(UserPrompt& prompt, const std::exception_ptr& failure,
                     const CallFailureTexts& texts = CallFailureTexts());

}  // namespace nim::varnel

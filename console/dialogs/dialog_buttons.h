#pragma once
// The OK and Cancel row every dialog of the console ends with.

class QDialog;
class QDialogButtonBox;

namespace nim::varnel {

// A button box on `dialog` whose OK accepts and Cancel rejects it; the two
// buttons are named "ok" and "cancel" for the tests.
QDialogButtonBox* MakeOkCancelButtons(QDialog* dialog);

}  // namespace nim::varnel

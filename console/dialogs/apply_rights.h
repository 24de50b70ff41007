#pragma once
// Applies the rights table to a window: each child widget carries the id of
// the control it stands for in its "controlId" property.

#include <deque>
#include <string>

#include "rights.h"

class QWidget;

namespace nim::varnel {

// Enables the controls whose right is allowed and disables the others;
// rights without a control, or whose control the window lacks, are skipped.
void EnableRightControls(QWidget* window, const std::deque<RightInfo>& rights);

// Collects the rights of `prefix` and applies them; nothing for a null window.
void ApplyRights(const std::string& prefix, QWidget* window, const CSecurityRights& table = CSecurityRights::Instance());

}  // namespace nim::varnel

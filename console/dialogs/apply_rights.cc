/*
 * Collects the rights under a prefix and enables or disables the child widgets whose controlId
 * matches.
 */
#include "apply_rights.h"

#include <QWidget>

namespace nim::varnel {

void EnableRightControls(QWidget* window, const std::deque<RightInfo>& rights) {
  const auto children = window->findChildren<QWidget*>();
  for (const auto& right : rights) {
    if (right.controlId == -1) continue;
    for (QWidget* child : children) {
      // A child without the property gives an invalid value that toInt would turn into 0, matching
      // a control numbered 0.
      QVariant id = child->property("controlId");
      if (id.isValid() && id.toInt() == right.controlId) child->setEnabled(right.allowed);
    }
  }
}

void ApplyRights(const std::string& prefix, QWidget* window, const CSecurityRights& table) {
  if (!window) return;
  std::deque<RightInfo> rights;
  table.Collect(prefix, &rights);
  EnableRightControls(window, rights);
}

}  // namespace nim::varnel

#pragma once
// Helpers shared by the document's source files.

#include "ldap_doc.h"

namespace nim::ombrin {

// Announces a wait for the length of a scope.
class BusyScope {
 public:
  explicit BusyScope(DocumentViews* views) : views_(views) {
    if (views_) views_->BusyChanged(true);
  }
  ~BusyScope() {
    if (views_) views_->BusyChanged(false);
  }

 private:
  DocumentViews* views_;
};

}  // namespace nim::ombrin

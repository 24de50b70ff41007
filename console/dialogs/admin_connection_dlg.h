#pragma once
// "ZQM Server Admin Connection": the host of the administration service's
// naming service, and its marker server shown read-only.

#include <QDialog>

#include "varnel_client_doc.h"

class QLineEdit;

namespace nim::varnel {

class CAdminConnectionDlg : public QDialog, public ConnectionPrompt {
 public:
  static constexpr int kResourceId = 133;
  explicit CAdminConnectionDlg(QWidget* parent = nullptr);

  bool Run(std::string* host, const std::string& markerServer) override;

  QLineEdit* hostEdit() const { return host_; }
  QLineEdit* markerEdit() const { return marker_; }

 private:
  QLineEdit* host_;
  QLineEdit* marker_;
};

}  // namespace nim::varnel

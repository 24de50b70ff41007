/*
 * Carries out the console's prompts and file choices as modal Qt dialogs. Show translates the
 * button set and icon into Qt's values, runs the box and translates the pressed button back. The
 * three choosers share one contract: true with *path set to the choice, or false with *path
 * untouched when the operator cancels.
 */
#include "qt_ports.h"

#include <QFileDialog>
#include <QMessageBox>

#include "remote_call.h"

namespace nim::varnel {

// After a quit request the answer comes at once: kNo when the box would offer Yes and No,
// otherwise kCancel. A caller that asked with kOk alone can therefore receive kCancel.
PromptAnswer QtUserPrompt::Show(const std::string& text, const std::string& caption, PromptButtons buttons,
                                PromptIcon icon) {
  // Once the operator quit, no box holds the console's end up.
  if (QuitRequested())
    return buttons == PromptButtons::kYesNo || buttons == PromptButtons::kYesNoCancel ? PromptAnswer::kNo
                                                                                      : PromptAnswer::kCancel;
  QMessageBox::StandardButtons shown = QMessageBox::Ok;
  switch (buttons) {
    case PromptButtons::kOk: shown = QMessageBox::Ok; break;
    case PromptButtons::kOkCancel: shown = QMessageBox::Ok | QMessageBox::Cancel; break;
    case PromptButtons::kYesNo: shown = QMessageBox::Yes | QMessageBox::No; break;
    case PromptButtons::kYesNoCancel: shown = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel; break;
  }
  QMessageBox::Icon qicon = QMessageBox::NoIcon;
  switch (icon) {
    case PromptIcon::kNone: break;
    case PromptIcon::kInformation: qicon = QMessageBox::Information; break;
    case PromptIcon::kWarning: qicon = QMessageBox::Warning; break;
    case PromptIcon::kError: qicon = QMessageBox::Critical; break;
    case PromptIcon::kQuestion: qicon = QMessageBox::Question; break;
  }
  QMessageBox box(qicon, QString::fromStdString(caption), QString::fromStdString(text), shown, parent_.data());
  // Escape counts as Cancel where that button is shown, as No on a Yes/No box and as OK on a box
  // with OK alone.
  switch (box.exec()) {
    case QMessageBox::Yes: return PromptAnswer::kYes;
    case QMessageBox::No: return PromptAnswer::kNo;
    case QMessageBox::Cancel: return PromptAnswer::kCancel;
    default: return PromptAnswer::kOk;
  }
}

bool QtFileChooser::ChooseOpen(const std::string& filter, std::string* path) {
  // *path is read as the starting place before it is overwritten, so it must hold a valid string,
  // possibly empty.
  QString chosen = QFileDialog::getOpenFileName(parent_.data(), QString(), QString::fromStdString(*path),
                                                 QString::fromStdString(filter));
  if (chosen.isEmpty()) return false;
  *path = chosen.toStdString();
  return true;
}

bool QtFileChooser::ChooseSave(const std::string& filter, std::string* path) {
  QString chosen = QFileDialog::getSaveFileName(parent_.data(), QString(), QString::fromStdString(*path),
                                                 QString::fromStdString(filter));
  if (chosen.isEmpty()) return false;
  *path = chosen.toStdString();
  return true;
}

bool QtFileChooser::ChooseFolder(const std::string& start, std::string* path) {
  // Here the starting folder comes from `start`; *path is output only.
  QString chosen = QFileDialog::getExistingDirectory(parent_.data(), QString(), QString::fromStdString(start));
  if (chosen.isEmpty()) return false;
  *path = chosen.toStdString();
  return true;
}

}  // namespace nim::varnel

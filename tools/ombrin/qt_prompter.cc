#include "qt_prompter.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace nim::ombrin {
namespace {

QString Caption() { return QApplication::applicationName(); }

}  // namespace

void QtPrompter::Information(const std::string& text) {
  QMessageBox::information(parent_, Caption(), QString::fromStdString(text));
}

void QtPrompter::Warning(const std::string& text) {
  QMessageBox::warning(parent_, Caption(), QString::fromStdString(text));
}

void QtPrompter::Error(const std::string& text) {
  QMessageBox::critical(parent_, Caption(), QString::fromStdString(text));
}

void QtPrompter::ErrorBox(const std::string& caption, const std::string& text) {
  QMessageBox::critical(parent_, QString::fromStdString(caption), QString::fromStdString(text));
}

bool QtPrompter::Confirm(const std::string& text) {
  // The browser's questions are answered with OK and Cancel.
  return QMessageBox::question(parent_, Caption(), QString::fromStdString(text),
                               QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

bool QtPrompter::ChooseFile(const std::string& filter, std::string* path) {
  const QString chosen = QFileDialog::getOpenFileName(parent_, QString(), QString(), QString::fromStdString(filter));
  if (chosen.isEmpty()) return false;
  *path = chosen.toStdString();
  return true;
}

}  // namespace nim::ombrin

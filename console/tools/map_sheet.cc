/*
 * Puts the map file editor into a page of widgets and that page into a tabbed dialog. The text
 * lives twice, in the text widget with LF breaks and in editor_ with CR LF: Pull copies it to the
 * editor before each file action, and Show copies it back after a successful open. The encoding
 * flag set by Show decides how the next Pull turns characters into bytes. Binding the map manager
 * and applying the rights wait for the first show.
 */
#include "map_sheet.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QTabWidget>
#include <QVBoxLayout>

#include "apply_rights.h"
#include "layout/layout.h"
#include "orb_session.h"

namespace nim::varnel {

namespace {

std::string DefaultMapsFolder(const std::string& given) {
  return given.empty() ? nim::layout::InstallationRoot() + "/maps" : given;
}

bool IsUtf8(const std::string& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // decode() converts lazily: the bytes are examined when its result becomes a QString, so this
  // otherwise unused variable is what lets hasError() report anything.
  const QString decoded = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  return !decoder.hasError();
}

}  // namespace

CMapPage::CMapPage(UserPrompt& prompt, FileChooser& chooser, QWidget* parent, const std::string& settingsPath,
                   const std::string& defaultMapsFolder)
    : QWidget(parent), editor_(prompt, chooser, settingsPath, DefaultMapsFolder(defaultMapsFolder)), prompt_(prompt) {
  setWindowTitle("Maps");
  // This default can be replaced until the page is first shown, when InitDialog calls it.
  bindMapMgr = [] { return COrbSession::Instance().GetMapMgr(); };
  // Gives the widget its numeric id as a property and files it for control(). It returns the same
  // pointer, so the casts below restore the type just created.
  auto attach = [this](QWidget* widget, int id) {
    widget->setProperty("controlId", id);
    controls_[id] = widget;
    return widget;
  };
  text_ = static_cast<QPlainTextEdit*>(attach(new QPlainTextEdit(this), kTextId));
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  fileName_ = static_cast<QLineEdit*>(attach(new QLineEdit(this), kFileNameId));
  fileName_->setReadOnly(true);
  auto* open = static_cast<QPushButton*>(attach(new QPushButton("Open", this), kOpenId));
  auto* save = static_cast<QPushButton*>(attach(new QPushButton("Save", this), kSaveId));
  auto* saveAs = static_cast<QPushButton*>(attach(new QPushButton("Save As", this), kSaveAsId));

  auto* file = new QHBoxLayout;
  file->addWidget(new QLabel("Map Definition file:", this));
  file->addWidget(fileName_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(open);
  buttons->addWidget(save);
  buttons->addWidget(saveAs);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(file);
  layout->addWidget(text_, 1);
  layout->addLayout(buttons);

  connect(open, &QPushButton::clicked, this, [this] { OnOpen(); });
  connect(save, &QPushButton::clicked, this, [this] { OnSave(); });
  connect(saveAs, &QPushButton::clicked, this, [this] { OnSaveAs(); });
}

QWidget* CMapPage::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void CMapPage::showEvent(QShowEvent* event) {
  if (!initialised_) InitDialog();
  QWidget::showEvent(event);
}

void CMapPage::InitDialog() {
  // Set before the prompt, so that a show event arriving while the message is open does not bind a
  // second time.
  initialised_ = true;
  mapMgr_ = bindMapMgr ? bindMapMgr() : Nim::MapMgr::_nil();
  // A missing manager leads to a message and nothing more; the page goes on, as editing files does
  // not use the manager.
  if (CORBA::is_nil(mapMgr_))
    prompt_.Show("Cannot bind to MapMgr!", "Error!", PromptButtons::kOk, PromptIcon::kWarning);
  ApplyRights("MAPS.MAPPING", this, *rights);
}

void CMapPage::Pull() {
  QString shown = text_->toPlainText();
  // The widget separates lines with a single LF, while the editor's text uses CR LF.
  shown.replace("\n", "\r\n");
  if (latin1_) {
    const QByteArray bytes = shown.toLatin1();
    editor_.text.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
  } else {
    editor_.text = shown.toStdString();
  }
}

void CMapPage::Show() {
  // Decided anew for each opened file. A lone byte E9 is not valid UTF-8, so it is shown as
  // Latin-1 "é" and Pull turns it back into E9; the UTF-8 pair C3 A9 shows the same letter and
  // returns as two bytes.
  latin1_ = !IsUtf8(editor_.text);
  QString shown = latin1_ ? QString::fromLatin1(editor_.text.data(), static_cast<qsizetype>(editor_.text.size()))
                          : QString::fromStdString(editor_.text);
  shown.replace("\r\n", "\n");
  text_->setPlainText(shown);
  fileName_->setText(QString::fromStdString(editor_.displayName()));
}

void CMapPage::OnOpen() {
  Pull();
  // After a cancelled or failed open the widgets are left alone, so the typed text and the cursor
  // stay in place.
  if (editor_.Open()) Show();
}

void CMapPage::OnSave() {
  Pull();
  editor_.Save();
  // Save turns into Save As while there is no current file, so the name can change here too.
  fileName_->setText(QString::fromStdString(editor_.displayName()));
}

void CMapPage::OnSaveAs() {
  Pull();
  editor_.SaveAs();
  fileName_->setText(QString::fromStdString(editor_.displayName()));
}

CMapSheet::CMapSheet(const std::string& caption, QWidget* parent, int firstPage)
    : QDialog(parent), tabs_(new QTabWidget(this)), firstPage_(firstPage) {
  setWindowTitle(QString::fromStdString(caption));
  // Closing the sheet saves nothing: only the page's buttons write files.
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_, 1);
  layout->addWidget(buttons);
  resize(720, 520);
}

void CMapSheet::AddPage(QWidget* page, const QString& title) {
  tabs_->addTab(page, title);
  // A tab can be selected once it exists: with firstPage_ 2 this happens when the third page is
  // added, and pages added later do not move the selection.
  if (tabs_->count() == firstPage_ + 1) tabs_->setCurrentIndex(firstPage_);
}

}  // namespace nim::varnel

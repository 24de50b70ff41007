/*
 * Builds the login, loading, splash and About windows. Only the login dialog exchanges data:
 * showEvent fills its fields from the public members, and accept writes them back. The login,
 * splash and About windows hand a picture pointer to a DibView, while the loading window has just
 * a text.
 */
#include "startup_dlgs.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "dialog_buttons.h"
#include "dib_view.h"

namespace nim::varnel {
namespace {

// Shared by the three login fields; the number is stored as a property by which the control can be
// identified.
QLineEdit* Edit(QWidget* parent, int controlId) {
  auto* edit = new QLineEdit(parent);
  edit->setProperty("controlId", controlId);
  return edit;
}

}  // namespace

CLoginDlg::CLoginDlg(const CDib* icon, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Vellmar Nimbrel Administrator Login");
  host_ = Edit(this, 1271);
  user_ = Edit(this, 1194);
  password_ = Edit(this, 1195);
  password_->setEchoMode(QLineEdit::Password);
  auto* form = new QFormLayout;
  form->addRow("Host:", host_);
  form->addRow("Username:", user_);
  form->addRow("Password:", password_);
  auto* picture = new DibView(icon, this);
  picture->setProperty("controlId", 1632);
  picture->setFixedSize(32, 32);
  auto* top = new QHBoxLayout;
  top->addWidget(picture, 0, Qt::AlignTop);
  top->addSpacing(8);
  top->addLayout(form, 1);
  auto* buttons = MakeOkCancelButtons(this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(buttons);
  setMinimumWidth(340);
}

// The focus goes to the first field likely to need typing: the user name when it is empty,
// otherwise the password.
void CLoginDlg::showEvent(QShowEvent* event) {
  host_->setText(QString::fromStdString(host));
  user_->setText(QString::fromStdString(userName));
  password_->setText(QString::fromStdString(password));
  (userName.empty() ? user_ : password_)->setFocus();
  QDialog::showEvent(event);
}

// Takes the fields as they are, blank ones included, and always closes; judging the values is left
// to the caller.
void CLoginDlg::accept() {
  host = host_->text().toStdString();
  userName = user_->text().toStdString();
  password = password_->text().toStdString();
  QDialog::accept();
}

CLoadingDlg::CLoadingDlg() : QDialog(nullptr) {
  setWindowTitle("Vellmar Nimbrel Administrator");
  // Non-modal, so the window doesn't block input to the console's other windows.
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel("Loading Application......", this);
  text->setAlignment(Qt::AlignCenter);
  layout->addWidget(text);
  setMinimumSize(280, 80);
}

CSplashDlg::CSplashDlg(const CDib* picture)
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  auto* view = new DibView(picture, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  // A null or empty picture gives a window of 320 by 200 instead of one without area.
  const QSize size = picture && !picture->IsEmpty() ? QSize(picture->width(), picture->height()) : QSize(320, 200);
  setFixedSize(size);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // On an available area of 1920 by 1040 at the origin the centre is (959, 519), so a 320 by 200
    // window goes to (799, 419). Without a primary screen the window stays at its default place.
    move(screen->availableGeometry().center() - QPoint(size.width() / 2, size.height() / 2));
  }
  // The constructor shows the window itself, so the creator needs no show() call; painting still
  // waits until events are processed.
  show();
}

CAboutDlg::CAboutDlg(const CDib* picture, QWidget* parent) : QDialog(parent) {
  setWindowTitle("About Vellmar Nimbrel Administrator");
  auto* view = new DibView(picture, this);
  auto* ok = new QPushButton("OK", view);
  ok->setObjectName("ok");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  // The button sits on the picture, in its lower right corner.
  auto* inner = new QVBoxLayout(view);
  // This stretch takes the spare height and the one in the row takes the spare width, which pushes
  // the button down and to the right.
  inner->addStretch(1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(ok);
  inner->addLayout(row);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
}

}  // namespace nim::varnel

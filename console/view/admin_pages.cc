/*
 * Builds the engine page and the DSM page, whose buttons, double clicks and poll box report a
 * command id through one callback instead of acting themselves. Each constructor creates the
 * widgets, lays them out and calls OnInitDialog last, when the controls it works on exist. Widgets
 * carry their id in the "controlId" property, which is how Button finds a push button again. The
 * engine page also paints a picture behind an empty frame.
 */
#include "admin_pages.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "apply_rights.h"
#include "dib.h"
#include "report_list.h"

namespace nim::varnel {
namespace {

// The callback is copied into the connection, so forward_ must be set before the first button is
// made; both constructors do so in their initializer lists. An empty callback is tested at the
// click, since calling it would throw. With owner as context, the connection ends when the page is
// destroyed.
QPushButton* MakeButton(QWidget* owner, int id, const char* text, const CommandForward& forward) {
  auto* button = new QPushButton(text, owner);
  button->setProperty("controlId", id);
  QObject::connect(button, &QPushButton::clicked, owner, [forward, id] {
    if (forward) forward(id);
  });
  return button;
}

// The "Not loaded" line over a page's list, hidden until there is a text.
QLabel* MakeLoadNote(QWidget* page) {
  auto* note = new QLabel(page);
  note->setObjectName("loadNote");
  note->setWordWrap(true);
  note->hide();
  return note;
}

// An empty text hides the label, and the layout then gives its room back to the list.
void ShowLoadNote(QLabel* note, const std::string& text) {
  note->setText(QString::fromStdString(text));
  note->setVisible(!text.empty());
}

// The search is recursive, which it has to be: adding a button to a group box's layout makes it a
// child of that box, not of the page. A button without the property reads as 0, so 0 cannot serve
// as an id. Null when nothing matches.
QPushButton* FindButton(const QWidget* page, int id) {
  for (QPushButton* b : page->findChildren<QPushButton*>())
    if (b->property("controlId").toInt() == id) return b;
  return nullptr;
}

}  // namespace

CSEPage::CSEPage(const CDib* picture, CommandForward forward, const CSecurityRights& rights, QWidget* parent)
    : QWidget(parent), picture_(picture), forward_(std::move(forward)), rights_(rights) {
  setObjectName("sePage");
  list_ = new ReportList(1000, false, this);
  list_->setObjectName("seList");
  load_note_ = MakeLoadNote(this);
  // A double click on a row sends the same command as "Modify SE".
  connect(list_, &QAbstractItemView::doubleClicked, this, [this] {
    if (forward_) forward_(1031);
  });

  auto* control = new QGroupBox("Engine Control", this);
  auto* controlLayout = new QVBoxLayout(control);
  controlLayout->addWidget(AddButton(1001, "Activate"));
  controlLayout->addWidget(AddButton(1002, "Shutdown"));
  controlLayout->addWidget(AddButton(1003, "Re-Initialize"));
  auto* definition = new QGroupBox("Engine Definition", this);
  auto* definitionLayout = new QVBoxLayout(definition);
  definitionLayout->addWidget(AddButton(1004, "Define SE"));
  definitionLayout->addWidget(AddButton(1031, "Modify SE"));
  definitionLayout->addWidget(AddButton(1005, "Remove SE"));

  picture_frame_ = new QFrame(this);
  picture_frame_->setProperty("controlId", 1136);
  picture_frame_->setMinimumSize(150, 120);
  // The frame only marks the picture's place; the page paints it.
  picture_frame_->setAttribute(Qt::WA_TransparentForMouseEvents);

  auto* lower = new QHBoxLayout;
  lower->addWidget(control);
  lower->addWidget(definition);
  // The stretch of 1 gives the frame the width the two group boxes leave over, so the picture area
  // grows with the page.
  lower->addWidget(picture_frame_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(load_note_);
  layout->addWidget(list_, 1);
  layout->addLayout(lower);
  OnInitDialog();
}

void CSEPage::SetLoadNote(const std::string& text) { ShowLoadNote(load_note_, text); }

QPushButton* CSEPage::AddButton(int id, const char* text) { return MakeButton(this, id, text, forward_); }
QPushButton* CSEPage::Button(int id) const { return FindButton(this, id); }

bool CSEPage::OnInitDialog() {
  ApplyRights("SE", this, rights_);
  return true;
}

// OnPaint opens a QPainter on the page, which Qt permits only during a paint event, so it must be
// called from here. Child widgets are painted after their parent and therefore lie over the
// picture.
void CSEPage::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  OnPaint();
}

void CSEPage::OnPaint() {
  if (!picture_ || picture_->IsEmpty()) return;
  QPainter painter(this);
  // The frame's corner is converted to page coordinates because the painter works on the page. It
  // is read at each paint, so the picture follows the frame when the layout moves or resizes it.
  const QRect r(picture_frame_->mapTo(this, QPoint(0, 0)), picture_frame_->size());
  picture_->Draw(painter, r.x(), r.y(), r.width(), r.height());
}

CDSMPage::CDSMPage(CommandForward forward, const CSecurityRights& rights, QWidget* parent)
    : QWidget(parent), forward_(std::move(forward)), rights_(rights) {
  setObjectName("dsmPage");
  list_ = new ReportList(1012, true, this);
  list_->setObjectName("dsmList");
  load_note_ = MakeLoadNote(this);
  connect(list_, &QAbstractItemView::doubleClicked, this, [this] {
    if (forward_) forward_(1007);
  });

  auto* definitions = new QGroupBox("DataStore Manager Definitions", this);
  auto* defLayout = new QVBoxLayout(definitions);
  defLayout->addWidget(AddButton(1018, "Define DSM"));
  defLayout->addWidget(AddButton(1007, "Modify DSM"));
  defLayout->addWidget(AddButton(1006, "Remove DSM"));
  defLayout->addStretch();

  auto* control = new QGroupBox("DataStore Manager Control", this);
  auto* controlLayout = new QGridLayout(control);
  const std::pair<int, const char*> controls[] = {{1013, "Activate"},      {1022, "(Re) Attach"},
                                                  {1016, "Run"},           {1019, "Run All"},
                                                  {1017, "Re-Initialize"}, {1008, "Synchronize"},
                                                  {1023, "Detach"},        {1014, "Shutdown"}};
  int i = 0;
  for (const auto& [id, text] : controls) {
    // Fills the grid row by row, four to a row: entry 5, "Synchronize", lands in row 1, column 1.
    // The eight entries take rows 0 and 1, and the note below has row 2; a ninth entry would
    // collide with it.
    controlLayout->addWidget(AddButton(id, text), i / 4, i % 4);
    ++i;
  }
  auto* note = new QLabel(
      "*Hold down Ctrl and select more than one DSM to perform actions on multiple DSMs synchronously.", control);
  note->setWordWrap(true);
  controlLayout->addWidget(note, 2, 0, 1, 4);

  auto* status = new QGroupBox("DSM Status", this);
  auto* statusLayout = new QGridLayout(status);
  statusLayout->addWidget(AddButton(1102, "Refresh"), 0, 0);
  poll_check_ = new QCheckBox("Poll Status every", status);
  // The check box, edit, progress bar and step text have ids too, but Button looks at push buttons
  // alone, so these are reached through their accessors.
  poll_check_->setProperty("controlId", 1101);
  // clicked comes from the operator's action and not from setChecked, so code that sets the box
  // itself neither sends 1101 nor switches the edit.
  connect(poll_check_, &QCheckBox::clicked, this, [this] { OnPollStatus(); });
  statusLayout->addWidget(poll_check_, 0, 1);
  interval_edit_ = new QLineEdit(status);
  interval_edit_->setProperty("controlId", 1630);
  interval_edit_->setMaximumWidth(50);
  statusLayout->addWidget(interval_edit_, 0, 2);
  statusLayout->addWidget(new QLabel("seconds", status), 0, 3);
  progress_ = new QProgressBar(status);
  progress_->setProperty("controlId", 1702);
  progress_->setTextVisible(false);
  statusLayout->addWidget(progress_, 1, 0, 1, 3);
  QPushButton* cancel = AddButton(1704, "cancel");
  cancel->setEnabled(false);
  statusLayout->addWidget(cancel, 1, 3);
  step_text_ = new QLabel(status);
  step_text_->setProperty("controlId", 1703);
  statusLayout->addWidget(step_text_, 2, 0, 1, 4);
  auto* unused = new QFrame(status);
  unused->setProperty("controlId", 1137);
  unused->setEnabled(false);
  unused->hide();

  auto* lower = new QHBoxLayout;
  lower->addWidget(definitions);
  lower->addWidget(control, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(load_note_);
  layout->addWidget(list_, 1);
  layout->addLayout(lower);
  layout->addWidget(status);
  // Has to follow the creation of interval_edit_, which OnInitDialog fills. Calling it again later
  // would put the interval back to 30.
  OnInitDialog();
}

void CDSMPage::SetLoadNote(const std::string& text) { ShowLoadNote(load_note_, text); }

QPushButton* CDSMPage::AddButton(int id, const char* text) { return MakeButton(this, id, text, forward_); }
QPushButton* CDSMPage::Button(int id) const { return FindButton(this, id); }

bool CDSMPage::OnInitDialog() {
  ApplyRights("DSM", this, rights_);
  interval_edit_->setText("30");
  return true;
}

// The box already has its new state here. The edit is locked before the command goes out, and
// since the callback carries just the id, its receiver has to read the state and the interval from
// the page.
void CDSMPage::OnPollStatus() {
  interval_edit_->setEnabled(!poll_check_->isChecked());
  if (forward_) forward_(1101);
}

}  // namespace nim::varnel

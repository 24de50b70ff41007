/*
 * Lets the user edit the start date, start time and recurrence of a task in a modal dialog.
 * RunSchedulerDialog copies the request into the dialog's public fields before the first show,
 * because that is when Initialise loads them into the controls. An application-wide event filter
 * hands the dialog's key presses to Accelerate, which moves the focus, the selected time part or
 * the pattern. OnPattern keeps the pattern field, the visible count controls and the description
 * in step, whether a click, an arrow key or the given interval chose the pattern. Accepting copies
 * the controls back into the fields; rejecting sets the cancelled flag.
 */
#include "scheduler_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>
#include <ctime>

#include "control_id.h"
#include "time_edit.h"

namespace nim::varnel {
namespace {

constexpr int kOnceId = 1144;
constexpr int kEveryId = 1157;
constexpr int kHoursId = 1158;
constexpr int kDaysId = 1161;
constexpr int kCountId = 1149;
constexpr int kTimeLength = 11;

}  // namespace

CSchedulerDlg::CSchedulerDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint) {
  setWindowTitle("Scheduler");
  date_ = Tagged(new QDateEdit(this), 1167, "date");
  date_->setCalendarPopup(true);
  date_->setDisplayFormat("ddd, MMMM dd, yyyy");
  time_ = Tagged(new CTimeEdit(this), kTimeFieldId, "time");
  time_->setFrameShape(QFrame::Box);
  time_->setLineWrapMode(QPlainTextEdit::NoWrap);
  time_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  time_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  time_->setTabChangesFocus(true);
  QFont font("MS Sans Serif");
  font.setPointSize(8);
  font.setBold(false);
  time_->setFont(font);
  time_->setFixedHeight(time_->fontMetrics().height() + 10);
  time_->setFixedWidth(time_->fontMetrics().horizontalAdvance("00:00:00 PM") + 16);
  // The field holds at most the eleven characters of a time text.
  connect(time_, &QPlainTextEdit::textChanged, this, [this] {
    const QString text = time_->toPlainText();
    if (text.size() <= kTimeLength && !text.contains('\n')) return;
    // Setting the text again would raise textChanged from inside its own handler, so signals are
    // held back. Line breaks become blanks before the cut: a pasted "10:15:00 PM" with a newline
    // behind it keeps its eleven characters.
    QSignalBlocker quiet(time_);
    time_->setPlainText(text.simplified().left(kTimeLength));
    time_->moveCursor(QTextCursor::End);
  });
  spinUp_ = Tagged(new QToolButton(this), 1143, "spinUp");
  spinUp_->setArrowType(Qt::UpArrow);
  spinDown_ = Tagged(new QToolButton(this), 1143, "spinDown");
  spinDown_->setArrowType(Qt::DownArrow);
  for (QToolButton* arrow : {spinUp_, spinDown_}) {
    arrow->setFocusPolicy(Qt::NoFocus);
    arrow->setFixedSize(16, time_->height() / 2);
  }
  connect(spinUp_, &QToolButton::clicked, this, [this] { OnSpinTime(true); });
  connect(spinDown_, &QToolButton::clicked, this, [this] { OnSpinTime(false); });

  const char* const names[] = {"Once", "n Hours", "Weekly", "n Days"};
  const char* const objectNames[] = {"once", "hours", "weekly", "days"};
  for (int i = 0; i < 4; ++i) {
    // The index serves as control id offset, array position and RecurrencePattern value, so both
    // name lists must keep the enum's order: index 2 is "Weekly", id 1146.
    patterns_[i] = Tagged(new QRadioButton(names[i], this), kOnceId + i, objectNames[i]);
    const auto shown = static_cast<RecurrencePattern>(i);
    // setChecked does not emit clicked, so code that checks a button has to call OnPattern itself.
    connect(patterns_[i], &QRadioButton::clicked, this, [this, shown] { OnPattern(shown); });
  }
  count_ = Tagged(new QLineEdit("0", this), kCountId, "count");
  count_->setMaximumWidth(60);
  every_ = Tagged(new QLabel("Every", this), kEveryId, "every");
  hours_ = Tagged(new QLabel("hour(s)", this), kHoursId, "hoursLabel");
  days_ = Tagged(new QLabel("day(s)", this), kDaysId, "daysLabel");
  description_ = Tagged(new QLabel(this), 1148, "description");
  description_->setMinimumHeight(description_->fontMetrics().height() * 2 + 4);
  ok_ = Tagged(new QPushButton("OK", this), 1, "ok");
  cancel_ = Tagged(new QPushButton("Cancel", this), 2, "cancel");
  for (QPushButton* button : {ok_, cancel_}) button->setAutoDefault(false);
  connect(ok_, &QPushButton::clicked, this, [this] { accept(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });

  auto* start = new QGroupBox("Start", this);
  auto* startLayout = new QHBoxLayout(start);
  startLayout->addWidget(new QLabel("Date", start));
  startLayout->addWidget(date_);
  startLayout->addSpacing(12);
  startLayout->addWidget(new QLabel("Time", start));
  startLayout->addWidget(time_);
  auto* arrows = new QVBoxLayout;
  arrows->setSpacing(0);
  arrows->addWidget(spinUp_);
  arrows->addWidget(spinDown_);
  startLayout->addLayout(arrows);
  startLayout->addStretch();

  auto* recurrence = new QGroupBox("Recurrence Pattern", this);
  auto* recurrenceLayout = new QHBoxLayout(recurrence);
  auto* buttons = new QVBoxLayout;
  for (QRadioButton* button : patterns_) buttons->addWidget(button);
  recurrenceLayout->addLayout(buttons);
  auto* every = new QHBoxLayout;
  every->addWidget(every_);
  every->addWidget(count_);
  every->addWidget(hours_);
  every->addWidget(days_);
  every->addStretch();
  auto* right = new QVBoxLayout;
  right->addLayout(every);
  // The weekday boxes of the pattern page are not used.
  auto* weekdays = new QHBoxLayout;
  const char* const dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (int i = 0; i < 7; ++i) {
    auto* day = Tagged(new QCheckBox(dayNames[i], recurrence), 1150 + i, dayNames[i]);
    day->hide();
    weekdays->addWidget(day);
  }
  right->addLayout(weekdays);
  right->addStretch();
  recurrenceLayout->addLayout(right, 1);

  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(ok_);
  bottom->addWidget(cancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(start);
  layout->addWidget(description_);
  layout->addWidget(recurrence);
  layout->addLayout(bottom);
  for (QWidget* hidden : std::initializer_list<QWidget*>{hours_, days_, count_, every_}) hidden->hide();

  setTabOrder(patterns_[0], patterns_[1]);
  setTabOrder(patterns_[1], patterns_[2]);
  setTabOrder(patterns_[2], patterns_[3]);
  setTabOrder(patterns_[3], count_);
  setTabOrder(count_, ok_);
  setTabOrder(ok_, cancel_);
  // The filter sits on the application because key presses go to the focused child, not to the
  // dialog. The destructor takes it off again.
  qApp->installEventFilter(this);
}

CSchedulerDlg::~CSchedulerDlg() { qApp->removeEventFilter(this); }

QWidget* CSchedulerDlg::control(int id) const {
  // The search goes through all nested children, hidden ones included, and the first match wins;
  // both spin arrows were given 1143. A widget without the property reads as 0.
  for (QWidget* child : findChildren<QWidget*>())
    if (child->property("controlId").toInt() == id) return child;
  return nullptr;
}

void CSchedulerDlg::showEvent(QShowEvent* event) {
  if (!initialised_) Initialise();
  QDialog::showEvent(event);
}

void CSchedulerDlg::Initialise() {
  initialised_ = true;
  cancelled = false;
  n = 0;
  count_->setText("0");
  time_->setPlainText(QString::fromStdString(startTimePreset));
  // An invalid date or one in 1899 means starting now. The preset time written above is then
  // replaced too, and one clock reading serves both fields, so they cannot fall on different sides
  // of midnight.
  if (!startDate.isValid() || startDate.year() == 1899) {
    const std::time_t now = std::time(nullptr);
    const CivilDate today = DateOf(now);
    startDate = QDate(today.year, today.month, today.day);
    time_->setPlainText(QString::fromStdString(FormatTimeText(now)));
  }
  date_->setDate(startDate);
  patterns_[0]->setChecked(true);
  description_->setText(PatternDescription(RecurrencePattern::kOnce));
  ShowPattern(intervalIn);
}

void CSchedulerDlg::OnPattern(RecurrencePattern shown) {
  pattern = shown;
  every_->setVisible(shown == RecurrencePattern::kHours || shown == RecurrencePattern::kDays);
  // isVisibleTo tells whether the label is shown within the dialog, which does not depend on the
  // dialog itself being on screen. The count's text is left alone, so 6 hours become 6 days on a
  // change from one to the other.
  count_->setVisible(every_->isVisibleTo(this));
  hours_->setVisible(shown == RecurrencePattern::kHours);
  days_->setVisible(shown == RecurrencePattern::kDays);
  description_->setText(PatternDescription(shown));
}

void CSchedulerDlg::ShowPattern(float interval) {
  const ShownPattern shown = nim::varnel::ShowPattern(interval);
  // Once and weekly have no count, so n and the field keep the values they had. An interval of 360
  // puts 6 into both and shows n Hours.
  if (shown.pattern == RecurrencePattern::kHours || shown.pattern == RecurrencePattern::kDays) {
    n = shown.n;
    count_->setText(QString::number(shown.n));
  }
  OnPattern(shown.pattern);
  patterns_[static_cast<int>(shown.pattern)]->setChecked(true);
}

std::optional<TimePart> CSchedulerDlg::SelectedTimePart() const {
  const QTextCursor cursor = time_->textCursor();
  return TimePartOfRange(cursor.selectionStart(), cursor.selectionEnd());
}

void CSchedulerDlg::SelectTimePart(TimePart part) {
  QTextCursor cursor(time_->document());
  // characterCount includes the closing paragraph mark, so one less is the last valid cursor
  // position. With the text cut to "10:1" the minutes select only 3 to 4, which SelectedTimePart
  // does not recognise.
  const int end = time_->document()->characterCount() - 1;
  const int start = TimePartStart(part);
  cursor.setPosition(std::min(start, end));
  cursor.setPosition(std::min(start + 2, end), QTextCursor::KeepAnchor);
  time_->setTextCursor(cursor);
}

void CSchedulerDlg::OnSpinTime(bool up) {
  const std::optional<TimePart> part = SelectedTimePart();
  if (!part) return;
  QTextCursor cursor = time_->textCursor();
  const std::string text = cursor.selectedText().toStdString();
  // insertText replaces the two selected characters with two others, so the later parts keep their
  // offsets. Selecting the part again lets the next click step it once more.
  cursor.insertText(QString::fromStdString(SpinTimePart(*part, text, up)));
  SelectTimePart(*part);
}

void CSchedulerDlg::MoveFocus(bool forward) {
  QWidget* focus = QApplication::focusWidget();
  // From the first pattern button the path is time, date, Cancel, whichever direction was asked;
  // elsewhere Qt's tab order decides.
  if (focus == patterns_[0]) {
    time_->setFocus(Qt::TabFocusReason);
    SelectTimePart(TimePart::kHours);
  } else if (focus == time_) {
    date_->setFocus(Qt::TabFocusReason);
  } else if (focus == date_ || date_->isAncestorOf(focus)) {
    cancel_->setFocus(Qt::TabFocusReason);
  } else {
    focusNextPrevChild(forward);
  }
}

void CSchedulerDlg::StepPattern(int step) {
  QWidget* focus = QApplication::focusWidget();
  for (int i = 0; i < 4; ++i) {
    if (focus != patterns_[i]) continue;
    const int to = i + step;
    // The ends do not wrap: Up on Once and Down on n Days leave everything as it is.
    if (to < 0 || to > 3) return;
    patterns_[to]->setChecked(true);
    patterns_[to]->setFocus(Qt::OtherFocusReason);
    OnPattern(static_cast<RecurrencePattern>(to));
    return;
  }
}

bool CSchedulerDlg::Accelerate(int key, Qt::KeyboardModifiers modifiers) {
  // Arrow keys on the numeric pad carry the keypad modifier; dropping it makes them count as plain
  // ones.
  const Qt::KeyboardModifiers mods = modifiers & ~Qt::KeypadModifier;
  if (key == Qt::Key_Backtab || (key == Qt::Key_Tab && mods == Qt::ShiftModifier)) {
    MoveFocus(false);
    return true;
  }
  if (mods != Qt::NoModifier) return false;
  switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
      if (const std::optional<TimePart> part = SelectedTimePart())
        SelectTimePart(key == Qt::Key_Right ? NextTimePart(*part) : PreviousTimePart(*part));
      // True consumes the key, so a plain Left or Right does not reach the focused control even
      // when no time part is selected.
      return true;
    case Qt::Key_Tab:
      MoveFocus(true);
      return true;
    case Qt::Key_Up:
      StepPattern(-1);
      return true;
    case Qt::Key_Down:
      StepPattern(1);
      return true;
    default:
      return false;
  }
}

bool CSchedulerDlg::eventFilter(QObject* watched, QEvent* event) {
  // Every key of the window reaches the table before the focused control.
  if (event->type() != QEvent::KeyPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  // Keys for other windows pass through untouched; isAncestorOf is also false for a child that is
  // a window of its own, such as the date's calendar popup.
  if (widget == nullptr || (widget != this && !isAncestorOf(widget))) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  return Accelerate(key->key(), key->modifiers());
}

void CSchedulerDlg::keyPressEvent(QKeyEvent* event) {
  // Enter and Escape stay with the focused control: they neither confirm
  // nor cancel the dialog.
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void CSchedulerDlg::accept() {
  bool whole = false;
  // Empty or non-numeric text leaves `whole` false, and the dialog then stays open with the count
  // selected for retyping. 0 passes.
  const int count = count_->text().trimmed().toInt(&whole);
  if (!whole || count < 0 || count > kMaxRecurrenceCount) {
    // The count must be a whole number the interval can hold.
    count_->setFocus();
    count_->selectAll();
    return;
  }
  n = count;
  startDate = date_->date();
  timeTextOut = time_->toPlainText().toStdString();
  // Closing comes last, since it ends exec and the caller then reads the fields filled above.
  QDialog::accept();
}

void CSchedulerDlg::reject() {
  cancelled = true;
  QDialog::reject();
}

bool RunSchedulerDialog(QWidget* parent, RecurrenceRequest& request) {
  CSchedulerDlg dialog(parent);
  dialog.intervalIn = static_cast<float>(request.interval);
  if (request.date) dialog.startDate = QDate(request.date->year, request.date->month, request.date->day);
  dialog.startTimePreset = request.timeText;
  dialog.exec();
  // The request is written only after this test, so a cancelled dialog leaves it as it was. Its
  // interval stays unchanged in either case; the recurrence comes back as pattern and n.
  if (dialog.cancelled) return false;
  request.pattern = dialog.pattern;
  request.n = dialog.n;
  request.dateOut = {dialog.startDate.year(), dialog.startDate.month(), dialog.startDate.day()};
  request.timeTextOut = dialog.timeTextOut;
  return true;
}

}  // namespace nim::varnel

#pragma once
// "Scheduler" (CSchedulerDlg): the start date and time of a scheduled event
// and its recurrence pattern. The arrow keys, Tab and Shift+Tab are the
// dialog's own commands wherever the focus is, as its accelerator table
// makes them: Left and Right step through the parts of the time text, Up
// and Down through the patterns. Enter and Escape do nothing; OK and Cancel
// end it.

#include <QDate>
#include <QDialog>
#include <string>

#include "event_schedule_model.h"
#include "schedule_recurrence.h"

class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QToolButton;

namespace nim::varnel {

class CTimeEdit;

class CSchedulerDlg : public QDialog {
 public:
  static constexpr int kResourceId = 180;
  static constexpr int kTimeFieldId = 111111111;
  explicit CSchedulerDlg(QWidget* parent = nullptr);
  ~CSchedulerDlg() override;

  // Set by the caller before the dialog is shown: the interval in minutes,
  // the start date (a null date or one in 1899: none) and the time text.
  float intervalIn = 0;
  QDate startDate;
  std::string startTimePreset;
  // Read by the caller afterwards.
  std::string timeTextOut;
  RecurrencePattern pattern = RecurrencePattern::kOnce;
  int n = 0;
  bool cancelled = false;

  // The pattern handlers and the interval shown as a pattern.
  void OnPattern(RecurrencePattern shown);
  void ShowPattern(float interval);
  // One step of the spin control on the selected part of the time text.
  void OnSpinTime(bool up);

  CTimeEdit* timeField() const { return time_; }
  QDateEdit* datePicker() const { return date_; }
  QRadioButton* patternButton(RecurrencePattern shown) const { return patterns_[static_cast<int>(shown)]; }
  QLineEdit* countEdit() const { return count_; }
  QLabel* description() const { return description_; }
  QWidget* control(int id) const;
  // The selected part of the time field, none when the selection is no part.
  std::optional<TimePart> SelectedTimePart() const;
  void SelectTimePart(TimePart part);

  void accept() override;
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Initialise();
  // The accelerator table: true when the key was one of its commands.
  bool Accelerate(int key, Qt::KeyboardModifiers modifiers);
  void MoveFocus(bool forward);
  void StepPattern(int step);

  bool initialised_ = false;
  QDateEdit* date_;
  CTimeEdit* time_;
  QToolButton* spinUp_;
  QToolButton* spinDown_;
  QRadioButton* patterns_[4];
  QLineEdit* count_;
  QLabel* every_;
  QLabel* hours_;
  QLabel* days_;
  QLabel* description_;
  QPushButton* ok_;
  QPushButton* cancel_;
};

// Runs the dialog for the event scheduling dialog's "Set": false when it
// was cancelled.
bool RunSchedulerDialog(QWidget* parent, RecurrenceRequest& request);

}  // namespace nim::varnel

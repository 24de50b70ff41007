#pragma once
// CSEPage ("Synchronization Engines", template 107) and CDSMPage
// ("DataStore Managers", template 145): the lists the main view fills and
// the buttons that forward their command ids to it. No logic of their own.

#include <QWidget>
#include <functional>
#include <string>

#include "rights.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace nim::varnel {

class CDib;
class ReportList;

// Where the pages send their buttons' command ids.
using CommandForward = std::function<void(int command)>;

class CSEPage : public QWidget {
 public:
  static constexpr int kTemplate = 107;
  static constexpr int kPicture = 168;
  // `picture` (bitmap 168) must outlive the page; null or empty draws nothing.
  CSEPage(const CDib* picture, CommandForward forward,
          const CSecurityRights& rights = CSecurityRights::Instance(), QWidget* parent = nullptr);

  bool OnInitDialog();
  ReportList* list() const { return list_; }
  QPushButton* Button(int id) const;
  QWidget* pictureFrame() const { return picture_frame_; }
  // Said over the list while it is not what the service holds; hidden for
  // an empty text.
  void SetLoadNote(const std::string& text);
  QLabel* loadNote() const { return load_note_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPushButton* AddButton(int id, const char* text);
  void OnPaint();

  const CDib* picture_;
  CommandForward forward_;
  const CSecurityRights& rights_;
  ReportList* list_;
  QLabel* load_note_;
  QWidget* picture_frame_;
};

class CDSMPage : public QWidget {
 public:
  static constexpr int kTemplate = 145;
  CDSMPage(CommandForward forward, const CSecurityRights& rights = CSecurityRights::Instance(),
           QWidget* parent = nullptr);

  bool OnInitDialog();
  // Check box 1101: the edit may change only while polling is off.
  void OnPollStatus();

  ReportList* list() const { return list_; }
  QPushButton* Button(int id) const;
  // As the engine page's.
  void SetLoadNote(const std::string& text);
  QLabel* loadNote() const { return load_note_; }
  QCheckBox* pollCheck() const { return poll_check_; }
  QLineEdit* intervalEdit() const { return interval_edit_; }
  QProgressBar* progressBar() const { return progress_; }
  QLabel* stepText() const { return step_text_; }

 private:
  QPushButton* AddButton(int id, const char* text);

  CommandForward forward_;
  const CSecurityRights& rights_;
  ReportList* list_;
  QLabel* load_note_;
  QCheckBox* poll_check_;
  QLineEdit* interval_edit_;
  QProgressBar* progress_;
  QLabel* step_text_;
};

}  // namespace nim::varnel

/*
 * Shows text in a searchable read-only view, either set at once from a string or streamed from a
 * file by a worker thread. When streaming, LoadFile cuts the file into pieces and posts them one
 * at a time; OnPiece gives each to the view and clears handedOver_, which lets the loader post the
 * next. lock_ and taken_ carry that handshake, while stopped_ makes the GUI side drop calls still
 * queued after a stop. The public fields must be set before InitDialog runs.
 */
#include "message_detail_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "files/file_system.h"
#include "log_entry.h"
#include "rich_edit_ex.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {

namespace {

constexpr const char* kLoadingText = "Loading data. Please wait...";

}  // namespace

CMessageDetailDlg::CMessageDetailDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Message Detail");
  // The dialog's default font: the desktop's face at 8 points.
  QFont small = font();
  small.setPointSize(8);
  small.setBold(false);
  setFont(small);

  // Registers the widget under its id for control(). Push buttons in a QDialog are auto-default,
  // so without the reset Enter in the search field would press one of them.
  auto attach = [this](QWidget* widget, int id) {
    widget->setProperty("controlId", id);
    controls_[id] = widget;
    if (auto* button = qobject_cast<QPushButton*>(widget)) button->setAutoDefault(false);
    return widget;
  };
  view_ = static_cast<CRichEditEx*>(attach(new CRichEditEx(this), kViewId));
  view_->setReadOnly(true);
  view_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  view_->setEnabled(false);
  // A scroll area gets mouse events through its viewport and keyboard events itself, so
  // eventFilter has to watch both.
  view_->installEventFilter(this);
  view_->viewport()->installEventFilter(this);
  loadingLabel_ = static_cast<QLabel*>(attach(new QLabel(kLoadingText, this), kLoadingLabelId));
  loadingLabel_->setAlignment(Qt::AlignCenter);
  highlight_ = static_cast<QCheckBox*>(attach(new QCheckBox("Highlight entries found", this), kHighlightId));
  searchText_ = static_cast<QLineEdit*>(attach(new QLineEdit(this), kSearchTextId));
  caseSensitive_ = static_cast<QCheckBox*>(attach(new QCheckBox("Case Sensitive", this), kCaseId));
  auto* find = static_cast<QPushButton*>(attach(new QPushButton("&Find", this), kFindId));
  auto* findNext = static_cast<QPushButton*>(attach(new QPushButton("Find &Next", this), kFindNextId));
  close_ = static_cast<QPushButton*>(attach(new QPushButton("Close", this), kCloseId));
  auto* ok = static_cast<QPushButton*>(attach(new QPushButton("OK", this), 1));
  ok->setEnabled(false);
  ok->hide();
  auto* suffix = static_cast<QLineEdit*>(attach(new QLineEdit(this), 1276));
  suffix->hide();

  auto* search = new QHBoxLayout;
  search->addWidget(find);
  search->addWidget(searchText_, 1);
  search->addWidget(findNext);
  search->addWidget(caseSensitive_);
  search->addWidget(highlight_);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(new QLabel("Right click selected text to copy to clipboard", this));
  bottom->addStretch();
  bottom->addWidget(ok);
  bottom->addWidget(close_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(view_, 1);
  layout->addWidget(loadingLabel_, 1);
  layout->addLayout(search);
  layout->addLayout(bottom);
  layout->addWidget(suffix);
  resize(760, 520);

  menu_ = new QMenu("Text", this);
  QAction* copy = menu_->addAction("Copy");
  copy->setData(1651);
  QAction* paste = menu_->addAction("Paste");
  paste->setData(1649);
  QAction* selectAll = menu_->addAction("Select All");
  selectAll->setData(1652);
  connect(copy, &QAction::triggered, view_, &QPlainTextEdit::copy);
  connect(paste, &QAction::triggered, view_, &QPlainTextEdit::paste);
  connect(selectAll, &QAction::triggered, view_, &QPlainTextEdit::selectAll);

  connect(find, &QPushButton::clicked, this, [this] { OnFind(); });
  connect(findNext, &QPushButton::clicked, this, [this] { OnFindNext(); });
  connect(close_, &QPushButton::clicked, this, &CMessageDetailDlg::reject);
}

// Joins the loader while the lock, the condition variable and the other members it uses still
// exist.
CMessageDetailDlg::~CMessageDetailDlg() { StopLoader(); }

QWidget* CMessageDetailDlg::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

QMenu* CMessageDetailDlg::contextMenu() const { return menu_->isVisible() ? menu_ : nullptr; }

void CMessageDetailDlg::showEvent(QShowEvent* event) {
  if (!initialised_) InitDialog();
  QDialog::showEvent(event);
}

// Initialises before the base call shows the dialog; initialised_ then keeps showEvent from
// starting a second load.
int CMessageDetailDlg::exec() {
  if (!initialised_) InitDialog();
  return QDialog::exec();
}

void CMessageDetailDlg::InitDialog() {
  initialised_ = true;
  QTextCharFormat format;
  format.setFont(font());
  format.setFontWeight(QFont::Normal);
  view_->setCurrentCharFormat(format);
  static_cast<QLineEdit*>(control(1276))->setText(QString::fromStdString(titleSuffix));
  if (singleEntry) {
    setWindowTitle(QString::fromStdString("Detail View - Single Entry Message:  " + titleSuffix));
    view_->setPlainText(QString::fromStdString(content));
    loadingLabel_->hide();
    view_->setEnabled(true);
    return;
  }
  setWindowTitle(QString::fromStdString("Full View - All Log Entries:  " + titleSuffix));
  StartLoader();
}

void CMessageDetailDlg::StartLoader() {
  stopped_ = false;
  // The worker shares the lock and condition variable that LoadFile waits on, since those waits
  // must end on a stop request as well as on a taken piece.
  loader_ = std::make_unique<nim::thread::WorkerThread>(lock_, taken_);
  // Copied here so that the loader thread does not read `content`, which belongs to the GUI
  // thread.
  const std::string path = content;
  loader_->Start([this, path] { LoadFile(path); });
}

// Loader thread. It reaches the dialog only through queued calls, and the
// dialog joins it before it goes.
void CMessageDetailDlg::LoadFile(const std::string& path) {
  // Leaving before OnLoadStarted is posted keeps Close enabled when there is no file to read.
  if (!nim::files::IsRegularFile(path)) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  QMetaObject::invokeMethod(this, [this] { OnLoadStarted(); }, Qt::QueuedConnection);

  // Waits until the GUI has taken the previous piece, marks the slot full and posts this one.
  // False means a stop was requested, and LoadFile must then return.
  auto handOver = [this](std::string& piece) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      taken_.wait(hold, [this] { return !handedOver_ || loader_->StopRequested(); });
      if (loader_->StopRequested()) return false;
      handedOver_ = true;
    }
    // A piece ends at a line break or at the end of the file, so no multi-byte character is split
    // between two pieces. The conversion copies the bytes, so `piece` can be reused at once.
    QString text = QString::fromUtf8(piece.data(), static_cast<qsizetype>(piece.size()));
    piece.clear();
    QMetaObject::invokeMethod(this, [this, text] { OnPiece(text); }, Qt::QueuedConnection);
    if (pieceDelay.count() > 0 && !loader_->SleepUnlessStopping(pieceDelay)) return false;
    return true;
  };

  std::string piece;
  // Only the newest part of a large file, from its first whole line.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  bool skipToLine = false;
  // With the default 64 MiB limit, a 100 MiB file is read from 36 MiB on. That point usually falls
  // inside a line, so skipToLine drops everything up to and including the next line feed.
  if (size > 0 && static_cast<unsigned long long>(size) > totalBytes) {
    in.seekg(size - static_cast<std::streamoff>(totalBytes));
    piece = kOlderLeftOut;
    skipToLine = true;
  } else {
    in.seekg(0);
  }
  // Catches a failed open-end seek, tell or start seek, as the stream keeps its fail state.
  if (!in) return;

  // The current line: its head, and once the head is full, its latest bytes.
  BoundedText line(lineBytes, tailBytes);
  auto endLine = [&](bool lineBreak) {
    // Read as text: a CR before the line feed is not part of the line.
    if (lineBreak) line.DropLast('\r');
    line.MoveTo(&piece);
    if (lineBreak) piece += '\n';
  };

  // With readBytes at 0, an empty buffer would make the first read return nothing and end the
  // load; one byte still makes progress.
  std::vector<char> buffer(std::max<size_t>(readBytes, 1));
  while (in) {
    if (loader_->StopRequested()) return;
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // A short last read sets the fail state yet delivers bytes, so they are handled before the
    // loop tests the stream again: 100 KiB at 64 KiB a read gives 64, then 36, then the loop ends.
    const size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    const char* at = buffer.data();
    const char* end = at + got;
    while (at < end) {
      const char* breakAt = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
      if (skipToLine) {
        // No line feed in this buffer: all of it belongs to the skipped line, and skipping goes on
        // in the next one.
        if (!breakAt) break;
        skipToLine = false;
        at = breakAt + 1;
        continue;
      }
      line.Append(std::string_view(at, static_cast<size_t>((breakAt ? breakAt : end) - at)));
      // The line goes on in the next buffer; `line` keeps what has come so far.
      if (!breakAt) break;
      endLine(true);
      at = breakAt + 1;
      // Tested only after a whole line, so a piece can exceed pieceChars by the line that filled
      // it.
      if (piece.size() >= pieceChars && !handOver(piece)) return;
    }
  }
  if (in.bad()) return;
  // A last line without a line feed is still shown, and no break is added to it.
  if (!line.Empty()) endLine(false);
  if (!piece.empty() && !handOver(piece)) return;
  {
    std::unique_lock<std::mutex> hold(lock_);
    taken_.wait(hold, [this] { return !handedOver_ || loader_->StopRequested(); });
    if (loader_->StopRequested()) return;
  }
  QMetaObject::invokeMethod(this, [this] { OnLoadFinished(); }, Qt::QueuedConnection);
}

void CMessageDetailDlg::OnLoadStarted() {
  if (stopped_) return;
  loading_ = true;
  view_->hide();
  loadingLabel_->show();
  close_->setEnabled(false);
  SetWaitCursor(true);
}

void CMessageDetailDlg::OnPiece(const QString& text) {
  if (stopped_) return;
  view_->StreamText(text, false, true, false);
  // Taken only after the view has the text, so the lock is not held during the insert and the
  // loader cannot post ahead of it.
  std::lock_guard<std::mutex> hold(lock_);
  handedOver_ = false;
  taken_.notify_all();
}

void CMessageDetailDlg::OnLoadFinished() {
  if (stopped_) return;
  loading_ = false;
  view_->show();
  loadingLabel_->hide();
  view_->setEnabled(true);
  close_->setEnabled(true);
  SetWaitCursor(false);
}

// After the join nothing new can be posted, and stopped_ then turns away the calls already queued.
// reject() and the destructor both come here, so each step has to stand a repeat.
void CMessageDetailDlg::StopLoader() {
  if (loader_) loader_->StopAndJoin();
  stopped_ = true;
  loading_ = false;
  SetWaitCursor(false);
}

// Passes on changes only, so on and off stay paired although StopLoader asks for off even after a
// finished load.
void CMessageDetailDlg::SetWaitCursor(bool on) {
  if (on == waitCursor_) return;
  waitCursor_ = on;
  ShowAppWaitCursor(on);
}

void CMessageDetailDlg::reject() {
  // Esc and the close box end a load that still runs; the loader is joined
  // before the dialog goes on.
  StopLoader();
  QDialog::reject();
}

void CMessageDetailDlg::OnFind() { Search(true); }
void CMessageDetailDlg::OnFindNext() { Search(false); }

// Find starts at the top, Find Next at the end of the selection, so the current hit is not found
// again. In "ab ab", Find for "ab" selects 0 to 2 and Find Next 3 to 5; another Find Next finds
// nothing, as the search does not wrap.
void CMessageDetailDlg::Search(bool fromStart) {
  const QString what = searchText_->text();
  QTextDocument::FindFlags flags;
  if (caseSensitive_->isChecked()) flags |= QTextDocument::FindCaseSensitively;
  QTextCursor from(view_->document());
  if (!fromStart) from.setPosition(view_->textCursor().selectionEnd());
  const QTextCursor hit = what.isEmpty() ? QTextCursor() : view_->document()->find(what, from, flags);
  view_->setFocus();
  view_->raise();
  // An empty search text or a miss gives a null cursor, and the old selection stays.
  if (!hit.isNull()) view_->setTextCursor(hit);
  if (highlight_->isChecked()) {
    QTextCharFormat red;
    red.setForeground(QColor(255, 20, 0));
    red.setFontWeight(QFont::Normal);
    // Read-only stops the user's typing, not edits through a cursor. The colour goes into the
    // document, so earlier hits stay red when the search moves on.
    QTextCursor selection = view_->textCursor();
    selection.mergeCharFormat(red);
  }
  view_->ensureCursorVisible();
}

bool CMessageDetailDlg::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == view_ || watched == view_->viewport()) && event->type() == QEvent::ContextMenu) {
    // A right click inside the view opens "Text" there; a request from the
    // keyboard has no point and opens nothing.
    auto* request = static_cast<QContextMenuEvent*>(event);
    if (request->reason() == QContextMenuEvent::Mouse) menu_->popup(request->globalPos());
    // Consuming the event keeps the view's built-in context menu from opening.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace nim::varnel

/*
 * Builds the wizard's main dialog and keeps its widgets in step with a model that holds the rows,
 * the selection and the enabled states. A command button goes through Run, which calls the model
 * and then redraws from it; a radio button or a list click changes the model and refreshes only
 * the controls. For Add, Edit and Copy the model calls back into RunPage to show the right page.
 * InitDialog has to run before the dialog is shown, which exec takes care of.
 */
#include "dsm_wizard.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "creating_dsms_dlg.h"
#include "dib_view.h"
#include "messaging_dlg.h"
#include "pbx_server_dlg.h"
#include "voice_mail_dlg.h"

namespace nim::varnel {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The columns' shares of the list's width.
constexpr double kColumnShares[] = {0.18, 0.16, 0.20, 0.08, 0.15, 0.12, 0.15};

}  // namespace

CDSMWizard::CDSMWizard(DSMWizardPorts ports, QWidget* parent, const CDib* picture)
    : QDialog(parent), model_(ports), picture_(picture), qtChooser_(this) {
  setWindowTitle("DSM Wizard  -  Select DSM Type and Action");
  auto* outer = new QHBoxLayout(this);
  auto* art = new DibView(picture, this);
  art->setFixedWidth(150);
  outer->addWidget(art);
  auto* body = new QVBoxLayout;
  outer->addLayout(body, 1);

  auto* intro = new QLabel(
      "To create a new DSM, select a DSM Type then click \"Add\".  To Edit, Copy or Remove a DSM, select a DSM in "
      "the DSM List then click \"Edit\", \"Copy\" or \"Remove\".  To save DSMs created click \"Finish\".",
      this);
  intro->setWordWrap(true);
  body->addWidget(intro);
  // Said over the list when the opening could not load something.
  loadNote_ = new QLabel(this);
  loadNote_->setObjectName("loadNote");
  loadNote_->setWordWrap(true);
  loadNote_->hide();
  body->addWidget(loadNote_);

  auto* group = new QGroupBox("DSM Type", this);
  auto* radios = new QVBoxLayout(group);
  // Each entry ties a control id to the kind its radio button selects; controls_ and radios_ are
  // filled from it, so a new kind needs a row here and a case in RunPage.
  const std::vector<std::tuple<int, DSMKind, const char*>> kinds = {
      {1675, KIND_PBX,
       "Vellmar Server  (Vellmar Quendle on a KORVATH Server  OR an Vellmar MX-A,MX-B,MX-C, or MX-D Media server."},
      {1676, KIND_VOICEMAIL, "Vellmar SOLVANE VOMAX Messaging System   (R5.1 or later)"},
      {1677, KIND_MESSAGING, "Vellmar Tessaline System  (R3.0 or later)"},
      {1701, KIND_LDAP, "ZQM LDAP  DSM (DOREZ)"},
  };
  for (const auto& [id, kind, text] : kinds) {
    auto* radio = new QRadioButton(text, group);
    radios->addWidget(radio);
    controls_[id] = radio;
    radios_[kind] = radio;
    // A plain copy, because a C++17 lambda cannot capture a structured binding such as kind.
    const DSMKind chosen = kind;
    // clicked and not toggled: RefreshControls calls setChecked, which would fire toggled and send
    // the model's own state back to it as a user's choice.
    connect(radio, &QRadioButton::clicked, this, [this, chosen] {
      chosen == KIND_LDAP ? model_.OnLdapRadio() : model_.OnKindRadio(chosen);
      RefreshControls();
    });
  }
  body->addWidget(group);

  list_ = new QTreeWidget(this);
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setAllColumnsShowFocus(true);
  list_->setUniformRowHeights(true);
  list_->header()->setSectionsClickable(false);
  list_->header()->setStretchLastSection(false);
  // Grid lines between the cells.
  list_->setStyleSheet(
      "QTreeView::item { border-right: 1px solid #d0d0d0; border-bottom: 1px solid #d0d0d0; }"
      "QTreeView::item:selected { background: palette(highlight); color: palette(highlighted-text); }");
  QStringList headers;
  // The order has to match the texts put together in Refresh and the shares in kColumnShares,
  // since all three go by column index.
  for (int id : {kTextColumnName, kTextColumnType, kTextColumnHost, kTextColumnPort, kTextColumnRelease,
                 kTextColumnComment, kTextColumnStatus}) {
    headers << Q(WizardString(id));
  }
  list_->setHeaderLabels(headers);
  controls_[1668] = list_;
  body->addWidget(list_, 1);
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { OnSelectionChanged(); });
  // A double click does the same as the Edit button.
  connect(list_, &QTreeWidget::itemDoubleClicked, this,
          [this] { Run([&] { model_.OpenPage(MODE_EDIT, *this); }); });

  auto* note = new QLabel("* You can only Edit the DOREZ DSM type", this);
  body->addWidget(note);
  auto* buttons = new QHBoxLayout;
  const std::vector<std::pair<int, const char*>> named = {{1666, "&Add"},    {1178, "E&dit"},   {1175, "&Copy"},
                                                          {1174, "&Remove"}, {1176, "&Finish"}, {1177, "&Exit"}};
  for (const auto& [id, text] : named) {
    auto* button = new QPushButton(text, this);
    // Otherwise a button in a QDialog becomes the default while it has the focus, and Enter would
    // press it in place of Add.
    button->setAutoDefault(false);
    controls_[id] = button;
    buttons->addWidget(button);
  }
  // Enter presses Add; there is no OK button.
  static_cast<QPushButton*>(controls_[1666])->setDefault(true);
  body->addLayout(buttons);
  auto button = [this](int id) { return static_cast<QPushButton*>(controls_[id]); };
  connect(button(1666), &QPushButton::clicked, this, [this] { Run([&] { model_.OpenPage(MODE_ADD, *this); }); });
  connect(button(1178), &QPushButton::clicked, this, [this] { Run([&] { model_.OpenPage(MODE_EDIT, *this); }); });
  connect(button(1175), &QPushButton::clicked, this, [this] { Run([&] { model_.OpenPage(MODE_COPY, *this); }); });
  connect(button(1174), &QPushButton::clicked, this, [this] { Run([&] { model_.OnRemove(); }); });
  connect(button(1176), &QPushButton::clicked, this, [this] { Run([&] { OnFinish(); }); });
  // Goes through reject like Esc, so the model is asked here too; Run is not used because the
  // dialog may be closing.
  connect(button(1177), &QPushButton::clicked, this, [this] { reject(); });
  // Runs after the last control is stored, so the radio buttons, the list and the command buttons
  // all get their id in one place.
  for (const auto& [id, widget] : controls_) widget->setProperty("controlId", id);
  resize(900, 520);
}

QWidget* CDSMWizard::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

// Loads through the model first, as the note, the rows and the enabled states are all read from it
// afterwards.
void CDSMWizard::InitDialog() {
  model_.OnInitDialog();
  loadNote_->setText(QString::fromStdString(model_.LoadNote()));
  loadNote_->setVisible(!model_.LoadNote().empty());
  Refresh();
  SizeColumns();
}

// Only this path runs InitDialog; a caller that uses show() has to call it first.
int CDSMWizard::exec() {
  InitDialog();
  return QDialog::exec();
}

// QDialog sends both Esc and the close box here. When OnExit returns false nothing further happens
// and the dialog stays open.
void CDSMWizard::reject() {
  if (model_.OnExit()) QDialog::reject();
}

// Runs a command to its end before redrawing, so lambdas that capture by reference are fine. The
// redraw follows whatever the command did, even when a page was cancelled.
template <typename Command>
void CDSMWizard::Run(Command command) {
  command();
  Refresh();
  list_->setFocus();
}

void CDSMWizard::Refresh() {
  // Clearing the list and setting the current item can fire itemSelectionChanged. Without this
  // flag OnSelectionChanged would pass those on as clicks and could change model_.selected while
  // it is being read.
  refreshing_ = true;
  list_->clear();
  for (const WizardRow& row : model_.rows) {
    auto* item = new QTreeWidgetItem(list_);
    const std::vector<std::string> texts = {row.name,    row.type,    row.host,  row.port,
                                            row.release, row.comment, row.status};
    for (size_t c = 0; c < texts.size(); ++c) item->setText(static_cast<int>(c), Q(texts[c]));
  }
  // The selection is restored from the model, since the rebuilt items are new. With -1, or an
  // index past the last row, no row is selected.
  if (model_.selected >= 0 && model_.selected < list_->topLevelItemCount()) {
    QTreeWidgetItem* item = list_->topLevelItem(model_.selected);
    list_->setCurrentItem(item);
    list_->scrollToItem(item);
  }
  RefreshControls();
  refreshing_ = false;
}

void CDSMWizard::RefreshControls() {
  // model_.radio has to be one of the four kinds stored in radios_, as operator[] gives a null
  // pointer for any other.
  radios_[model_.radio]->setChecked(true);
  control(1666)->setEnabled(model_.addEnabled);
  control(1175)->setEnabled(model_.copyEnabled);
  control(1174)->setEnabled(model_.removeEnabled);
  control(1176)->setEnabled(model_.finishEnabled);
}

void CDSMWizard::OnSelectionChanged() {
  if (refreshing_) return;
  const QList<QTreeWidgetItem*> chosen = list_->selectedItems();
  // An empty selection reaches the model as row -1.
  const int row = chosen.isEmpty() ? -1 : list_->indexOfTopLevelItem(chosen.front());
  model_.OnListClick(row);
  RefreshControls();
}

void CDSMWizard::SizeColumns() {
  // Leaves room for a vertical scroll bar even when none is showing, so the widths do not change
  // as rows are added.
  const int usable = list_->width() - list_->frameWidth() * 2 - style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  if (usable <= 0) return;
  // Fractions are cut off: with 655 usable pixels column 0 gets 117 (from 117.9) and column 1 gets
  // 104 (from 104.8).
  for (int c = 0; c < 7; ++c) list_->setColumnWidth(c, static_cast<int>(kColumnShares[c] * usable));
}

void CDSMWizard::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  SizeColumns();
}

// Called by the model from OpenPage. The page gets a pointer to the model's own entries, not a
// copy. True comes back only when the page opened and was accepted; a page whose opened() is false
// is never run.
bool CDSMWizard::RunPage(DSMKind kind, PageMode mode, const std::string& pageName) {
  WizardPageContext context;
  context.entries = &model_.entries;
  context.configMgr = model_.ports().configMgr;
  context.prompt = model_.ports().prompt;
  context.pageName = pageName;
  context.mode = mode;
  // runDialog is looked at on each call, so it can be set at any time after construction.
  auto run = [this](QDialog& page) { return runDialog ? runDialog(page) : page.exec(); };
  switch (kind) {
    case KIND_PBX: {
      CPBXServerDlg page(context, this, picture_);
      return page.opened() && run(page) == QDialog::Accepted;
    }
    case KIND_VOICEMAIL: {
      CVoiceMailSystemDlg page(context, this, picture_);
      return page.opened() && run(page) == QDialog::Accepted;
    }
    case KIND_MESSAGING:
    case KIND_LDAP: {
      // Messaging and LDAP share one page class. A chooser given in the ports wins over the
      // wizard's own Qt one.
      FileChooser& chooser = model_.ports().chooser ? *model_.ports().chooser : qtChooser_;
      CMessagingSystemDlg page(context, chooser, this, picture_);
      return page.opened() && run(page) == QDialog::Accepted;
    }
    default: return false;
  }
}

// The progress window lives on the stack for this one run, so its cancel flag starts out false at
// each Finish. The clock belongs to the ports or to the wizard and outlives it.
void CDSMWizard::OnFinish() {
  Clock& clock = model_.ports().clock ? *model_.ports().clock : sleepingClock_;
  CCreatingDSMsDlg progress(clock, this);
  model_.OnFinish(progress);
}

}  // namespace nim::varnel

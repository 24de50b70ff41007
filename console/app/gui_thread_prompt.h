#pragma once
// Prompts the console's commands box through.
//
// GuiThreadPrompt lets a worker thread (Run All's) report: on the GUI
// thread it shows the box and answers; on any other thread it hands the box
// to the GUI thread as a queued call and answers at once, so the worker
// never waits for the operator and never touches a widget. A question from
// a worker is not asked: it is answered No (or Cancel), the answer that
// changes nothing, and the box the operator gets says so. A box queued to a
// context object that has gone is dropped.
//
// ArrowCursorPrompt shows its boxes under the ordinary cursor while a
// command holds the wait cursor; RunModalDialog does the same for a modal
// dialog.

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "ports.h"

class QDialog;

namespace nim::varnel {

class GuiThreadPrompt : public UserPrompt {
 public:
  // Follows the text of a question a worker could not ask, before the
  // answer it got.
  static constexpr const char* kNotAskedNote =
      "\n\n(A background task asked this and cannot wait for an answer: it was answered ";
  // The most texts one gathered box lists; the rest are counted.
  static constexpr size_t kMaxGathered = 50;
  // `inner` outlives this prompt; `context` lives on the GUI thread. With
  // `gather`, a worker's texts never stack boxes: those queued before a box
  // opens, and those that come while it is open, are shown together in one
  // box after it, in the order they came. The gathering is the process's,
  // shared by every gathering prompt: the view's and Run All's boxes never
  // open one inside another either.
  GuiThreadPrompt(UserPrompt& inner, QObject* context, bool gather = false);
  PromptAnswer Show(const std::string& text, const std::string& caption, PromptButtons buttons,
                    PromptIcon icon) override;

  struct Gathered;

 private:
  UserPrompt& inner_;
  QPointer<QObject> context_;
  std::shared_ptr<Gathered> gathered_;  // null: one box per text
};

class ArrowCursorPrompt : public UserPrompt {
 public:
  explicit ArrowCursorPrompt(UserPrompt& inner) : inner_(inner) {}
  PromptAnswer Show(const std::string& text, const std::string& caption, PromptButtons buttons,
                    PromptIcon icon) override;

 private:
  UserPrompt& inner_;
};

// Runs the dialog modally with `runDialog` (QDialog::exec when empty; tests
// answer in its place) under the ordinary cursor; the dialog's result.
int RunModalDialog(QDialog& dialog, const std::function<int(QDialog&)>& runDialog);

}  // namespace nim::varnel

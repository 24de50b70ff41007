#pragma once
// A dialog's widgets carry the control ids of the dialog resource they stand
// for (the "controlId" property) and an object name: the macros and the
// tests find them by these.

#include <QPushButton>
#include <QVariant>

namespace nim::varnel {

template <typename W>
W* Tagged(W* widget, int controlId, const char* name) {
  widget->setProperty("controlId", controlId);
  widget->setObjectName(name);
  return widget;
}

// A push button that Enter does not press.
inline QPushButton* TaggedButton(QWidget* parent, const char* text, int controlId, const char* name) {
  auto* button = Tagged(new QPushButton(text, parent), controlId, name);
  button->setAutoDefault(false);
  return button;
}

}  // namespace nim::varnel

#pragma once
// The time field of the scheduler: its text is "hh:mm:ss AM" (written with
// "%I:%M:%S %p"), and a click selects the part under it: the hours, the
// minutes, the seconds or AM/PM. The part is found from the character under
// the click, so the field works in any font.

#include <QPoint>
#include <optional>
#include <utility>

#include "rich_edit_ex.h"

namespace nim::varnel {

// The part [start, end) holding the character at `index` of "hh:mm:ss AM":
// 0-2, 3-5, 6-8 or 9-11; none for a separator or past the end.
std::optional<std::pair<int, int>> TimePartAt(int index);

class CTimeEdit : public CRichEditEx {
 public:
  explicit CTimeEdit(QWidget* parent = nullptr);

  // The index of the character whose cell holds `point` (viewport
  // coordinates), -1 when the point lies on no character.
  int CharacterAt(const QPoint& point) const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QPoint pressPoint_;
  bool pressed_ = false;
};

}  // namespace nim::varnel

#pragma once
// The progress window of the trigger flows: four lines, one of them the
// current step, and the first one blank while an agent is being saved.

#include <array>
#include <string>

namespace nim::varnel {

struct TriggerStatusLines {
  std::array<std::string, 4> texts;
  int current = 0;  // 0 to 3
};

// The lines of steps 1 to 7; false for any other step.
bool TriggerStatusForStep(int step, TriggerStatusLines* lines);

// The progress window and the wait cursor around a trigger flow.
class TriggerProgress {
 public:
  virtual ~TriggerProgress() = default;
  // Shows the window (and the wait cursor) over the caller.
  virtual void Open() = 0;
  // Steps outside 1 to 7 change nothing.
  virtual void SetStep(int step) = 0;
  // Closes the window and ends the wait cursor.
  virtual void Close() = 0;
};

}  // namespace nim::varnel

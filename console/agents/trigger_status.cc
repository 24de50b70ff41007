/*
 * Maps a flow's step to four progress lines and the index of the current one.
 */
#include "trigger_status.h"

namespace nim::varnel {

bool TriggerStatusForStep(int step, TriggerStatusLines* lines) {
  if (step < 1 || step > 7) return false;
  lines->texts = {"Retrieving DOREZ Settings", "Connecting to ZQM Agent", "Populating Triggers",
                  "Committing Trigger Settings"};
  if (step >= 5) lines->texts[0].clear();
  // Step 4 gives index 3, step 5 gives 1, step 7 gives 3.
  lines->current = step <= 4 ? step - 1 : step - 4;
  if (lines->current == 3) lines->texts[3] = "Commiting Trigger Settings";
  return true;
}

}  // namespace nim::varnel

#pragma once
// Between a DSM host and its driver: what an earlier try of a change left.

namespace nim::protocol {

// Set to "1" in the context of a change by its host when an earlier try of
// it ended with its outcome unknown (DS_INDETERMINATE): an addition that
// finds its object counts as made only when the device holds the change's
// values, and an object half made by that try is completed; any other
// object is answered DS_ALREADY_EXISTS as without the earlier try.
constexpr const char* kMayHaveBeenMadeKey = "_mayHaveBeenMade";

}  // namespace nim::protocol

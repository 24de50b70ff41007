#pragma once
// The handle through which the sync engine's map runner gives the PyLookUp
// module the reference table of one map run: a Python capsule of this name
// holding a nim::reference::CRefTable*. Only native code can make one, so a
// script cannot point the module at an address of its choosing.
//
// The table lives for one run only. When the run is over the runner marks
// the handle as spent by setting its context (any non-null value); the
// module never touches the table of a spent handle, even when a script kept
// the handle or calls the lookup after the run.

namespace nim::pylookup {

constexpr char kRefTableHandleName[] = "PyLookUp.CRefTable";

}  // namespace nim::pylookup

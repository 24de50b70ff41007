#pragma once
// Names of the handles through which the DSM-level rule runner gives the
// Glimmet module the objects of one run. A handle is a Python capsule that
// only native code can make, so a rule script cannot point the module at an
// address of its choosing.
//
// A node handle holds a CNode*; an origin handle holds a const std::string*,
// the runner's text of the change's originator, read at each getOrigin.

namespace nim::rules {

constexpr char kNodeHandleName[] = "Glimmet.CNode";
constexpr char kOriginHandleName[] = "Glimmet.origin";

}  // namespace nim::rules

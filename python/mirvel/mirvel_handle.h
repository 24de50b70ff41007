#pragma once
// The handle through which the sync engine's map runner gives the Mirvel
// module its router. A handle is a Python capsule that only native code can
// make, so a map script cannot point the module at an address of its
// choosing. It holds a POA_Nim::Router*, the router servant of the process.

namespace nim::mirvel {

constexpr char kRouterHandleName[] = "Mirvel.Router";

}  // namespace nim::mirvel

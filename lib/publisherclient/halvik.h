#pragma once
// Halvik, the publishing client library: an outside application connects to
// the publishing DSM's adapter "XRZAdapter" with the types it wants and a
// client name, and hears of every change republished to it through its
// notify callback, on the library's ORB thread, one change at a time.

#include <list>
#include <string>

// The strings of one change, in order. The list belongs to the library and
// lives only for the one call: copy what you keep.
typedef void (*XRZNotifyCallback)(std::list<std::string>* change);
// Called once the publishing DSM has said goodbye and the library's ORB is
// gone.
typedef void (*XRZDisconnectCallback)();

extern "C" {

// Connects to the naming service on `host` (port 10013, or the one
// NIMBREL_NAMING_PORT names), registers a callback for `types` under `name`
// and starts the ORB thread. True when registered.
bool XRZ_Connect(std::string host, std::list<std::string>& types, std::string& name);
// Releases the registration: with false the publishing DSM forgets it, with
// true it keeps sending changes. CORBA exceptions reach the caller.
void XRZ_Disconnect(bool flag);
// Store the callback unless it is null; each returns what it was given.
XRZNotifyCallback XRZ_SetNotifyCB(XRZNotifyCallback callback);
XRZDisconnectCallback XRZ_DisconnectCB(XRZDisconnectCallback callback);

}

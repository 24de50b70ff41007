/*
 * Loads the client library on the first call and resolves its functions by name into one table
 * that the whole process shares. The outcome of that first attempt, good or bad, is kept in
 * statics under a mutex, and later calls only report it.
 */
#include "driver/fennor_api.h"

#include <mutex>

#include "plugin/shared_library.h"
#include "protocol/driver_folder.h"

namespace nim::voicemail {
namespace {

constexpr const char* kLibrary = "libfennor.so";

// F is deduced from the table field, so the field's declared signature is what the symbol is cast
// to. Nothing checks it against the library: a wrong declaration in FennorApi still binds and goes
// wrong only when called. The error pointer must not be null here.
template <typename F>
bool Bind(void* handle, const char* name, F* target, std::string* error) {
  *target = reinterpret_cast<F>(plugin::FindSymbol(handle, name));
  if (*target == nullptr) *error = std::string(kLibrary) + ": no " + name;
  return *target != nullptr;
}

}  // namespace

const FennorApi* BindFennor(std::string* error) {
  static std::mutex lock;
  static FennorApi api;
  static bool bound = false;
  static std::string failure;
  std::lock_guard<std::mutex> hold(lock);
  // A failure is final for the process: once the text is set, no later call tries to load again,
  // even if the library has since been put in place.
  if (!bound && failure.empty()) {
    // Where the host finds its drivers first, then the loader's own rules.
    const std::string found = nim::protocol::FindDriverFile(kLibrary);
    int error_number = 0;
    std::string reason;
    void* handle = plugin::OpenSharedLibrary(found.empty() ? kLibrary : found, &error_number, &reason);
    if (handle == nullptr) {
      // The text also marks the attempt as made, so it must not be empty; the library name stands
      // in when the loader gives no reason.
      failure = reason.empty() ? kLibrary : reason;
    } else {
      // Filled in a local copy, so the shared table never holds a partly bound set.
      FennorApi a{};
      std::string why;
      // The chain stops at the first missing name, which is the one reported, for example
      // "libfennor.so: no T_vomax_connect". A function added to FennorApi as required needs its
      // own line here, or its pointer stays null.
      const bool ok = Bind(handle, "mallocThreadData", &a.mallocThreadData, &why) &&
                      Bind(handle, "freeThreadData", &a.freeThreadData, &why) &&
                      Bind(handle, "T_vomax_connect", &a.T_vomax_connect, &why) &&
                      Bind(handle, "T_vomax_disconnect", &a.T_vomax_disconnect, &why) &&
                      Bind(handle, "T_vomax_admin_login", &a.T_vomax_admin_login, &why) &&
                      Bind(handle, "T_vomax_logout", &a.T_vomax_logout, &why) &&
                      Bind(handle, "T_vomax_put_event_tag", &a.T_vomax_put_event_tag, &why) &&
                      Bind(handle, "T_vomax_get_last_error", &a.T_vomax_get_last_error, &why) &&
                      Bind(handle, "T_vomax_server_login", &a.T_vomax_server_login, &why) &&
                      Bind(handle, "T_vomax_get_subscriber_id_by_number", &a.T_vomax_get_subscriber_id_by_number,
                           &why) &&
                      Bind(handle, "T_vomax_get_subscriber_id_by_name", &a.T_vomax_get_subscriber_id_by_name, &why) &&
                      Bind(handle, "T_vomax_get_admin_data", &a.T_vomax_get_admin_data, &why) &&
                      Bind(handle, "T_vomax_put_admin_data", &a.T_vomax_put_admin_data, &why) &&
                      Bind(handle, "T_vomax_add_subscriber", &a.T_vomax_add_subscriber, &why) &&
                      Bind(handle, "T_vomax_delete_subscriber", &a.T_vomax_delete_subscriber, &why) &&
                      Bind(handle, "T_vomax_get_local_subscriber_list", &a.T_vomax_get_local_subscriber_list, &why) &&
                      Bind(handle, "T_vomax_register_event_notification", &a.T_vomax_register_event_notification,
                           &why) &&
                      Bind(handle, "T_vomax_check_event", &a.T_vomax_check_event, &why);
      if (ok) {
        // Optional: a library without it gives each error's own text alone.
        a.vomax_get_error_detail =
            reinterpret_cast<int (*)(char*, int)>(plugin::FindSymbol(handle, "vomax_get_error_detail"));
        api = a;
        bound = true;
      } else {
        failure = why;
        std::string ignored;
        plugin::CloseSharedLibrary(handle, &ignored);
      }
    }
  }
  if (!bound && error != nullptr) *error = failure;
  // The table is not written again once bound, so callers can keep the pointer and read through it
  // without the lock, as VomaxConnector does.
  return bound ? &api : nullptr;
}

}  // namespace nim::voicemail

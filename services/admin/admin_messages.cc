/*
 * Holds the administration service's message texts, keyed by number, and joins them to the
 * process's string tables under the name "admin". Code that logs passes an id and the values for
 * the text's placeholders, so the table and its callers have to agree on both: the database
 * failure log, for example, sends 24002 with the exception's text, which fills the one %s there.
 * Some ids have a name in the header, while others, such as 24000 and 24001, are written as plain
 * numbers where they are used. Changing a number or a placeholder here means changing those places
 * as well.
 */
#include "admin/admin_messages.h"

#include "protocol/string_table.h"

namespace nim::admin {
namespace {

using protocol::StringTableEntry;
using protocol::StringTableRegistration;

// The service's texts, ids 24000 to 24091; the gaps are unused ids.
const StringTableEntry kTexts[] = {
    {24000, "Error binding to monitor: %s"},
    {24001, "Unknown Error binding to monitor."},
    {24002, "Database accessing error: %s"},
    {24003, "Memory error accessing database."},
    {24004, "Database accessing error: unknown"},
    {24008, "No Active SE to attach to."},
    {24009, "Specified SE (in AttachDS())is not the active SE."},
    {24010, "Specified DSM in AttachDS() is not available."},
    {24011, "Specified DSM in DetachDS() is not active."},
    {24012, "Reporting active DSM states."},
    {24014, "Error starting specified SE: %s"},
    {24015, "Unknown Error starting specified SE."},
    {24016, "Error stopping SE. SE not available (bound)."},
    {24017, "Error stopping SE: %s"},
    {24018, "Unknown Error stopping SE."},
    {24019, "DSM specified in Synchronize() is not available."},
    {24020, "Unknown Error Synchronizing DSM."},
    {24021, "Cannot initialize SE -  SE not started yet."},
    {24022, "Cannot initialize SE -  unknown error in SE."},
    {24023, "Cannot initialize SE -  Router problem in SE."},
    {24024, "Error initializing SE: %s"},
    {24025, "Unknown Error initializing SE."},
    {24026, "DSM specified in InitializeDS() is not available."},
    {24027, "Unknown Error initializing DSM."},
    {24028, "Error binding to DSM in StartDS()."},
    {24029, "Error starting DSM: %s"},
    {24030, "Unknown Error starting DSM."},
    {24031, "Specified DSM in StopDS() is not active."},
    {24032, "DSM specified in PauseDS() is not available."},
    {24033, "DSM specified in ResumeDS() is not available."},
    {24034, "DSM specified in RunDS() is not available."},
    {24035, "Service callback received and set."},
    {24036, "Received service callback received and not set."},
    {24037, "CORBA exception using Service callback for DSM state!"},
    {24038, "Unknown exception using Service callback for DSM state!"},
    {24039, "Publishing SE state via Service callback interface..."},
    {24040, "CORBA exception using Service callback for SE state!"},
    {24041, "Unknown exception using Service callback for SE state!"},
    {24042, "Releasing service callback interface."},
    {24050, "Unable to open/create Callback ior file!"},
    {24051, "Unknown error saving CB ior!"},
    {24052, "Unable to open/create SE ior file!"},
    {24053, "Unknown error saving SE ior!"},
    {24054, "CORBA exception using Service callback for msg. relay!"},
    {24055, "Unknown exception using Service callback for msg. relay!"},
    {24056, "EventRunner bindings have failed."},
    {24057, "Error opening Mail database!"},
    {24058, "Error accessing Mail database!"},
    {24059, "Error re-opening Mail database!"},
    {24060, "Error persisting to Mail database! %s"},
    {24061, "Error persisting GW message  - could not open database!"},
    {24062, "General Error persisting GW message to database!"},
    {24063, "Memory Error persisting GW message to database!"},
    {24064, "SQL error deleting MailTarget"},
    {24065, "SQL error deleting messages."},
    {24066, "VARNEL: failed to load mapi.dll properly!"},
    {24067, "VARNEL: MAPI functions not set properly. Mail failure"},
    {24068, "Terminating GWEvent processing loop."},
    {24070, "Event running..."},
    {24071, "Critical failure of sync item: termination of event."},
    {24072, "ItemProcessor FAILURE: EventRunner not ready."},
    {24074, "VARNEL: Could not save event!: %s"},
    {24080, "VARNEL:DB error - Unable to load user profiles!"},
    {24081, "VARNEL:DB error - Unable to write user profiles!"},
    {24083, "Varnel.mdb file is missing."},
    {24085, "Invalid DSM reference in synch attempt."},
    {24086, "Varnel: Unable to load events from database! Error: %s"},
    {24090, "Could not open registry key to retrieve Java executable path. Cannot send email notification! Key: %s"},
    {24091, "Could not query registry key to retrieve Java executable path. Cannot send email notification! Key: %s"},
};

}  // namespace

// Has to run before the first message with one of these ids is logged; the ConfigMgr servant calls
// it as the first step of its construction, ahead of the monitor registration that may log 24000
// or 24001. The local static is built by the first call, and later calls find it done and change
// nothing, so each user of the texts can call this without asking whether another already has. The
// language also makes that first call safe between threads: a second caller waits until the object
// is complete. The object then lives until the process exits normally.
void RegisterAdminTexts() {
  // Made on first use: a static object of a static library is dropped by the
  // linker when nothing else of its file is used.
  static const StringTableRegistration registration("admin", kTexts);
}
}  // namespace nim::admin

/*
 * Supplies the message texts that ConvertMessage looks up by string id. The table pairs each id
 * with a printf format, and a static object registers the whole table under the module name
 * "Zandor" during static initialization, so no caller has to run a setup step.
 */
#include "protocol/messages.h"

#include "protocol/string_table.h"

namespace nim::protocol {

namespace {

using namespace nim::protocol_msg;

// These are printf formats, and the id form of ConvertMessage has no compiler check on its
// arguments. Changing a conversion or its order means changing the callers too: IDS_COMMAND_RESULT
// takes a string and then an int.
const StringTableEntry kTexts[] = {
    {IDS_DLL_MISSING_ENTRY, "DLL %s missing entry point function: %s"},
    {IDS_DLL_LOAD_ERROR, "Error %d loading .DLL"},
    {IDS_DRIVER_LOAD_ERROR, "Error loading Driver: %s\n%s"},
    {IDS_MULTIPLE_LIST_NODES, "Warning: Data contains multiple list nodes; Only the first node will be processed."},
    {IDS_DATA_FORMAT_ERROR, "Data Format Error: Command cannot be processed."},
    {IDS_DRIVER_MISSING, "Protocol Driver missing or invalid"},
    {IDS_COMMAND_RESULT, "%s Command result = %d"},
    {IDS_ADD_BECAME_MODIFY, "ADD command detected object that already exists: policy converted to MODIFY"},
    {IDS_MODIFY_BECAME_ADD, "MODIFY command detected object that does not exist: policy converted to ADD"},
    {IDS_CONNECTION_ERROR, "DSM Protocol connection error reported: %s"},
    {IDS_CONNECTION_INVALID,
     "Protocol connection is in an invalid state. Connection cannot be automatically re-established."},
    {IDS_RECONNECTING, "Attempting to re-establish DSM Protocol Connection."},
    {IDS_RECONNECT_OK, "DSM Protocol Connection retry successful."},
    {IDS_RECONNECT_FAILED, "DSM Protocol Connection retry failed."},
    {IDS_RULES_ERROR, "DSM layer rules error (Python error)."},
    {IDS_RULES_OK, "DSM level rules ran successfully."},
};

// The library's texts are found while it is loaded.
const StringTableRegistration kRegistration("Zandor", kTexts);

}  // namespace

}  // namespace nim::protocol

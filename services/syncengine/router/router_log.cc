/*
 * Supplies the router's message texts and passes its log calls on to the server. The numbered
 * texts are registered during static initialisation; LoadText later fetches one by id, and
 * FormatText puts arguments into it. ServerRouterLog stores no messages itself but forwards to
 * server_. DescribeCurrentException turns the exception being handled into text that can be
 * logged.
 */
#include "router/router_log.h"

#include <exception>

#include "log/format.h"
#include "protocol/string_table.h"
#include "sync_engine.hh"
#include "server/corba_server.h"

using nim::protocol::LookupString;
using nim::protocol::StringTableEntry;
using nim::protocol::StringTableRegistration;

namespace nim::lumbra {
namespace {

// Callers pick a text by its id, so an id must not change on its own, and a text's placeholders
// must fit the arguments its callers pass: 22055 takes two, 22110 none.
const StringTableEntry kSyncEngineTexts[] = {
    {22002, "No root object detected!"},
    {22009, "Root type indeterminable"},
    {22010, "Error - empty CD received in Propagator::propagate()"},
    {22020, "Unknown exception in signalEnd()"},
    {22034, "Unable to initialize Router!"},
    {22053, "Attaching a DSM, id = %d"},
    {22055, "Detaching subscriber: %d, %s"},
    {22076, "Moderator interruption"},
    {22087, "GetRouter() called before SE/Router initialized."},
    {22088, "OnDispatch(): %d"},
    {22090, "Required master not found. Make sure DSM is running."},
    {22091, "Map run successfully for %s to %s"},
    {22092, "Problem validating CD to master."},
    {22093, "DSM failure validating CD to master: "},
    {22094, "Unknown error validating CD to master"},
    {22095, "Error result from DSM while publishing"},
    {22096, "Publishing to dsm"},
    {22097, "Unknown error publishing to dsm"},
    {22098, "CORBA Exception during failsource()"},
    {22099, "Unknown exception during failsource()"},
    {22100, "Empty map in runMap()"},
    {22101, "Mapping failure in commitsource()"},
    {22102, "CORBA exception in notifyClient()"},
    {22103, "Unknown exception in notifyClient()"},
    {22104, "Unknown sending error in notifyClient()"},
    {22105, "CORBA exception in signalEnd()"},
    {22106, "Could not find ROUTERHOME section of configuration"},
    {22107, "Could not find _lookup_ key"},
    {22108, "Routing a %s..."},
    {22110, "Sync requests to SyncEngine interface are ignored  - deprecated behavior"},
    {22111, "Propagating Queue on detach."},
    {22113, "Bad callback pointer."},
    {22114, "Attaching Subscriber %s as ID %d"},
    {22115, "Map failed for %s to %s."},
    {22116, "Master reports %d"},
    {22117, "Lock acquired for detach."},
    {22118, "Activating Detach thread for subscriber: %d"},
    {22120, "Timeout publishing to: %s"},
};
// Comes after the table it is given, since objects within one file are initialised from top to
// bottom.
const StringTableRegistration kRegistration("Lumbra", kSyncEngineTexts);

}  // namespace

void ServerRouterLog::Log(int level, const std::string& text) { server_.Log(text, level); }

void ServerRouterLog::LogException(const std::string& context, const CORBA::Exception& ex) {
  server_.LogException(context, ex);
}

bool ServerRouterLog::Verbose() const { return server_.v_flag(); }

std::string LoadText(int id) {
  std::string text;
  LookupString(id, &text);
  return text;
}

// Arguments are strings even where the text says %d, so a caller turns the number 7 into the
// string "7" first.
std::string FormatText(int id, std::initializer_list<std::string> args) {
  return nim::log::SubstituteArguments(LoadText(id), args);
}

std::string DescribeCurrentException() {
  try {
    // Rethrows the exception being handled so that the clauses below can sort it by type. Call
    // this only while a catch block is running: with no exception being handled, a bare throw
    // terminates the program.
    throw;
  } catch (const Nim::DSMFailure& ex) {
    // Caught ahead of CORBA::Exception, its base, which would otherwise take it and lose this use
    // of the reason.
    return std::string("DSMFailure: ") + ex.reason.in();
  } catch (const CORBA::Exception& ex) {
    return nim::server::CorbaServer::DescribeException(ex);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace nim::lumbra

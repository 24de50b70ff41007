/*
 * Turns registrations into text and back, and replaces files so that readers find a whole one.
 * Saving formats the list and hands it to ReplaceFileDurably; loading reads the text and parses it
 * block by block, checking each block against the registration rules again, since the file may
 * have been edited by hand. One bad block costs only itself.
 */
#include "registration.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "client/registration_rules.h"
#include "files/file_descriptor.h"
#include "files/regular_file.h"

namespace nim::activator {
namespace {

bool CheckRegistration(const Registration& r, std::string* reason) {
  return CheckServerName(r.name, reason) && CheckArguments(r.args, reason) &&
         CheckWorkingFolder(r.working_folder, reason);
}

}  // namespace

std::string FormatRegistrations(const std::vector<Registration>& registrations) {
  std::string out;
  for (const auto& r : registrations) {
    out += "server " + r.name + "\n";
    out += std::string("mode ") + (r.mode == Mode::kManual ? "manual" : "normal") + "\n";
    // An empty folder is written as "folder " and reads back as empty, because the parser takes
    // whatever follows the first blank.
    out += "folder " + r.working_folder + "\n";
    for (const auto& a : r.args) out += "arg " + a + "\n";
    out += "\n";
  }
  return out;
}

std::vector<Registration> ParseRegistrations(const std::string& text, std::vector<std::string>* problems) {
  std::vector<Registration> out;
  std::istringstream in(text);
  std::string line;
  Registration current;
  bool open = false;
  bool broken = false;
  // Ends the current block: keeps it if it is sound, reports it otherwise, and resets the state
  // for the next. With no block open it reports nothing, so repeated blank lines do no harm.
  auto close = [&] {
    std::string reason;
    if (open && !broken && CheckRegistration(current, &reason)) {
      out.push_back(current);
    } else if (open) {
      problems->push_back("registration \"" + current.name + "\" skipped: " +
                          (broken ? std::string("unreadable line") : reason));
    }
    current = Registration();
    open = broken = false;
  };
  while (std::getline(in, line)) {
    // Accepts a file saved with CRLF line ends; otherwise the '\r' would count as a control
    // character in the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      close();
      continue;
    }
    // Only the first blank separates: "arg -c a b" gives the key "arg" and the value "-c a b".
    const auto blank = line.find(' ');
    const std::string key = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (key == "server") {
      // A new "server" line also ends the block before it, so a lost blank line does not merge two
      // servers.
      close();
      current.name = value;
      open = true;
    } else if (!open) {
      problems->push_back("line outside a registration ignored");
    } else if (key == "mode" && (value == "normal" || value == "manual")) {
      current.mode = value == "manual" ? Mode::kManual : Mode::kNormal;
    } else if (key == "folder") {
      current.working_folder = value;
    } else if (key == "arg") {
      current.args.push_back(value);
    } else {
      // An unknown key or mode, such as "mode auto", drops the whole block rather than registering
      // a server with part of its settings.
      broken = true;
    }
  }
  // The last block may lack its closing blank line.
  close();
  return out;
}

bool LoadRegistrations(const std::string& path, std::vector<Registration>* out,
                       std::vector<std::string>* problems, std::string* error) {
  out->clear();
  std::string text;
  // Cleared so that an ENOENT left by an earlier call cannot pass for a missing file.
  errno = 0;
  if (!files::ReadRegularFile(path, &text, error)) {
    // No file yet: no registrations yet.
    return errno == ENOENT;
  }
  *out = ParseRegistrations(text, problems);
  return true;
}

bool ReplaceFileDurably(const std::string& path, const std::string& text, std::string* error) {
  const std::string temp = path + ".new";
  const int fd = files::OpenForWriting(temp);
  if (fd < 0) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  const bool written = files::WriteAll(fd, text) && files::SyncFile(fd);
  // Closing the file may change errno, so the cause of a failed write is kept first.
  const int saved = errno;
  files::CloseFile(fd);
  if (!written) {
    *error = "cannot write " + temp + ": " + std::strerror(saved);
    files::RemoveFile(temp);
    return false;
  }
  if (!files::RenameFile(temp, path)) {
    *error = "cannot replace " + path + ": " + std::strerror(errno);
    files::RemoveFile(temp);
    return false;
  }
  // The rename is an entry in the folder, so the folder is synced too: "/a/b" syncs "/a", "/b"
  // syncs "/", and "b" syncs ".".
  const auto slash = path.rfind('/');
  files::SyncFolder(slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash)));
  return true;
}

bool SaveRegistrations(const std::string& path, const std::vector<Registration>& registrations,
                       std::string* error) {
  return ReplaceFileDurably(path, FormatRegistrations(registrations), error);
}

}  // namespace nim::activator

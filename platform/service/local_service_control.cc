/*
 * Starts, stops and queries declared services, keeping what it knows about them in files and not
 * in memory, so separate processes see the same state. Each request loads the declaration first
 * and then checks the pid file against the live process. Start and Stop do that check and all that
 * follows under the service's lock, and only they write or remove pid files; Query takes no lock
 * and changes nothing. Start records the new process before watching whether it survives, and Stop
 * removes the record only once the process is gone.
 */
#include "service/local_service_control.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "files/file_descriptor.h"
#include "layout/layout.h"
#include "process/process_list.h"
#include "service/detached_start.h"
#include "service/pid_file.h"

namespace nim::service {
namespace {

// Shared by the wait for the lock and the wait for a process to end, so either may overrun its
// bound by about one step.
constexpr std::chrono::milliseconds kPollStep{20};
// The longest tail of a failed program's output quoted back.
constexpr std::size_t kMaxQuotedOutput = 300;

ServiceAnswer Answer(ServiceStatus status, std::string detail, int pid = 0) {
  ServiceAnswer answer;
  answer.status = status;
  answer.pid = pid;
  answer.detail = std::move(detail);
  return answer;
}

ServiceAnswer Failed(std::string detail) { return Answer(ServiceStatus::kFailed, std::move(detail)); }

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The regular-file test matters because a folder with search permission passes the X_OK check too.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A missing file counts as 0 bytes, so on a service's first start all its output counts as new.
long long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// The last non-empty line the program wrote after `offset`, shortened.
std::string LastOutputLine(const std::string& path, long long offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const long long size = FileSize(path);
  // Reads at most the last 4096 bytes and nothing from before the offset. With a size of 10000, an
  // offset of 1000 gives 5904, while an offset of 9000 stays 9000.
  const long long from = std::max(offset, size - 4096);
  in.seekg(from);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Trailing line breaks are already gone, so "a\nb\n" yields "b". Empty text yields an empty
  // line, which Start reports as no output.
  const std::size_t newline = text.find_last_of('\n');
  std::string line = newline == std::string::npos ? text : text.substr(newline + 1);
  for (char& c : line) {
    // The cast keeps UTF-8 bytes: as signed chars they would be negative and be blanked along with
    // the control characters.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  // The end of the line is kept: 350 bytes become "..." and the last 300.
  if (line.size() > kMaxQuotedOutput) line = "..." + line.substr(line.size() - kMaxQuotedOutput);
  return line;
}

// An exclusive lock on a service's lock file, given up when it goes. Every
// open has a lock of its own, so threads of one process take turns too.
class ServiceLock {
 public:
  // Failure is not thrown: callers must test locked() before touching the service's files, and
  // error() then says why.
  ServiceLock(const std::string& path, std::chrono::milliseconds bound) {
    // Close-on-exec is essential: the lock belongs to the open file, which a forked child shares,
    // so a service that kept the descriptor would hold its own lock for as long as it ran.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
      error_ = "cannot open " + path + ": " + std::strerror(errno);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      // Non-blocking, because flock itself has no time limit; the loop supplies one. The deadline
      // is tested after an attempt, so even a zero bound tries once.
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        locked_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        error_ = "cannot lock " + path + ": " + std::strerror(errno);
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        error_ = "another start or stop of this service is still under way";
        return;
      }
      std::this_thread::sleep_for(kPollStep);
    }
  }
  ~ServiceLock() {
    // The lock file itself stays. Were it removed, a later caller could lock a new file of that
    // name while another still held the old one.
    if (fd_ >= 0) ::close(fd_);  // closing gives the lock up
  }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;
  bool locked() const { return locked_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
  std::string error_;
};

// Unreadable is kept apart from not running: such a file may name a live process, so Start refuses
// instead of launching a second one.
enum class Recorded { kRunning, kNotRunning, kUnreadable };

// What a service's pid file says, its process checked against the record.
// With `tidy` (under the service's lock) a file that is garbage or names a
// process that is gone is removed; `note` says what was found.
Recorded CheckRecord(const std::string& pid_path, bool tidy, PidRecord* record, std::string* note) {
  // Stop takes an empty note to mean that no pid file was found, so text from an earlier step must
  // not survive.
  note->clear();
  switch (ReadPidFile(pid_path, record, note)) {
    case PidFileState::kUnreadable:
      return Recorded::kUnreadable;
    case PidFileState::kAbsent:
      return Recorded::kNotRunning;
    case PidFileState::kGarbage:
      break;
    case PidFileState::kRecord:
      if (process::IsSameProcess(record->pid, record->identity)) return Recorded::kRunning;
      *note = "its pid file was left behind";
      break;
  }
  // Only under the lock: otherwise a Start could replace the stale file between the check and the
  // removal, and the record of a running service would be deleted.
  if (tidy) {
    files::RemoveFile(pid_path);
    *note += "; removed";
  }
  return Recorded::kNotRunning;
}

}  // namespace

ServiceSettings ServiceSettings::ForThisInstallation() {
  ServiceSettings settings;
  settings.root = layout::InstallationRoot();
  settings.programs_folder = layout::ProgramsFolder();
  return settings;
}

LocalServiceControl::LocalServiceControl(ServiceSettings settings) : settings_(std::move(settings)) {}

std::string LocalServiceControl::ServicesFile() const { return settings_.root + "/" + kServicesFile; }

std::string LocalServiceControl::StateFolder() const { return settings_.root + "/" + kStateFolder; }

// Callers pass the name from the loaded declaration, not the one in the request, so the paths
// follow the declaration.
std::string LocalServiceControl::PidFile(const std::string& declared_name) const {
  return StateFolder() + "/" + declared_name + ".pid";
}

std::string LocalServiceControl::OutputFile(const std::string& declared_name) const {
  return StateFolder() + "/" + declared_name + ".out";
}

bool LocalServiceControl::Load(const std::string& name, ServiceDeclaration* declaration, std::string* reason) const {
  return LoadServiceDeclaration(ServicesFile(), name, declaration, reason);
}

// With the default settings this is 5000 + 5000 + 500 + 10000 + 5000 = 25500 ms. A new wait made
// under the lock has to be added here, or callers in the queue may give up too early.
std::chrono::milliseconds LocalServiceControl::LockBound() const {
  // Long enough for the slowest start or stop another caller may be making.
  return settings_.grace + settings_.kill_wait + settings_.settle + settings_.exec_bound + std::chrono::seconds(5);
}

bool LocalServiceControl::WaitUntilGone(int pid, const process::ProcessIdentity& identity,
                                        std::chrono::milliseconds bound) const {
  // By start time alone: a process on its way out has lost its executable
  // link, yet still runs until it has let go of all it holds.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const process::ProcessIdentity now = process::IdentifyProcess(pid);
    // An identity that cannot be read counts as gone, and so does a process id now used by a
    // process with another start time. This test comes before the deadline, so a process that has
    // ended is noticed even with a zero bound.
    if (!now.Known() || now.start != identity.start) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

// Without the lock it answers at once even during a slow start or stop, and it leaves a stale pid
// file in place. kAccepted here means running.
ServiceAnswer LocalServiceControl::Query(const std::string& name) {
  ServiceDeclaration d;
  std::string reason;
  if (!Load(name, &d, &reason)) return Failed(reason);
  PidRecord record;
  switch (CheckRecord(PidFile(d.name), false, &record, &reason)) {
    case Recorded::kUnreadable:
      return Failed(d.name + ": " + reason);
    case Recorded::kRunning:
      return Answer(ServiceStatus::kAccepted, d.name + " is running (pid " + std::to_string(record.pid) + ")",
                    record.pid);
    case Recorded::kNotRunning:
      break;
  }
  return Answer(ServiceStatus::kNotRunning, d.name + " is not running");
}

// The lock is held until return, through the settle time too, so a concurrent Stop cannot act on a
// half-made start. A service already running is answered with kAccepted and its pid, which makes
// repeated starts harmless.
ServiceAnswer LocalServiceControl::Start(const std::string& name) {
  ServiceDeclaration d;
  std::string reason;
  if (!Load(name, &d, &reason)) return Failed(reason);
  const std::string program = settings_.programs_folder + "/" + d.program;
  if (!IsExecutableFile(program)) {
    return Failed("cannot start " + d.name + ": the program " + d.program + " is not an executable file of " +
                  settings_.programs_folder);
  }
  const std::string folder = d.folder.empty() ? settings_.root : d.folder;
  if (!IsFolder(folder)) return Failed("cannot start " + d.name + ": the folder " + folder + " does not exist");
  // Makes only the last level of the path, so the installation root must exist. EEXIST is the
  // normal case after the first start.
  if (::mkdir(StateFolder().c_str(), 0755) != 0 && errno != EEXIST) {
    return Failed("cannot start " + d.name + ": cannot make " + StateFolder() + ": " + std::strerror(errno));
  }
  ServiceLock lock(StateFolder() + "/" + d.name + ".lock", LockBound());
  if (!lock.locked()) return Failed("cannot start " + d.name + ": " + lock.error());

  const std::string pid_path = PidFile(d.name);
  PidRecord record;
  switch (CheckRecord(pid_path, true, &record, &reason)) {
    case Recorded::kUnreadable:
      return Failed("cannot start " + d.name + ": " + reason);
    case Recorded::kRunning:
      return Answer(ServiceStatus::kAccepted, d.name + " is already running (pid " + std::to_string(record.pid) + ")",
                    record.pid);
    case Recorded::kNotRunning:
      break;
  }

  const std::string output = OutputFile(d.name);
  // Must be taken before the launch: output is appended, so with 1200 bytes from earlier runs only
  // what follows byte 1200 may be quoted as this program's words.
  const long long output_start = FileSize(output);
  // StartDetached refuses a first argument that is not an absolute path, so the programs folder
  // has to be given as one.
  std::vector<std::string> args{program};
  args.insert(args.end(), d.arguments.begin(), d.arguments.end());
  const DetachedStart started = StartDetached(args, folder, output, settings_.exec_bound);
  // Reads the output file when called, not here, so each failure quotes what the program had
  // written by then.
  const auto said = [&] {
    const std::string line = LastOutputLine(output, output_start);
    return line.empty() ? " (no output; see " + output + ")" : ": \"" + line + "\" (see " + output + ")";
  };
  if (started.pid < 0) return Failed("cannot start " + d.name + ": " + started.error + said());

  record.pid = started.pid;
  record.identity = started.identity;
  if (!WritePidFile(pid_path, record, &reason)) {
    // Unrecorded, it could never be stopped: it is not left running.
    process::SignalIfSame(record.pid, record.identity, true);
    return Failed("cannot start " + d.name + ": " + reason);
  }
  // True means the program ended within the settle time, a failed start. A successful start
  // therefore always takes the whole settle time, 500 ms by default.
  if (WaitUntilGone(record.pid, record.identity, settings_.settle)) {
    files::RemoveFile(pid_path);
    return Failed(d.name + " ended at once" + said());
  }
  return Answer(ServiceStatus::kAccepted, d.name + " started (pid " + std::to_string(record.pid) + ")", record.pid);
}

ServiceAnswer LocalServiceControl::Stop(const std::string& name) {
  ServiceDeclaration d;
  std::string reason;
  if (!Load(name, &d, &reason)) return Failed(reason);
  const std::string not_running = d.name + " is not running";
  // Start makes this folder before launching anything, so without it no service was started from
  // this root. Going on would fail at the lock file, which cannot be created in a missing folder.
  if (!IsFolder(StateFolder())) return Answer(ServiceStatus::kNotRunning, not_running);
  ServiceLock lock(StateFolder() + "/" + d.name + ".lock", LockBound());
  if (!lock.locked()) return Failed("cannot stop " + d.name + ": " + lock.error());

  const std::string pid_path = PidFile(d.name);
  PidRecord record;
  switch (CheckRecord(pid_path, true, &record, &reason)) {
    case Recorded::kUnreadable:
      return Failed("cannot stop " + d.name + ": " + reason);
    case Recorded::kNotRunning:
      // The note tells a stale record from none at all, as in "x is not running (its pid file was
      // left behind; removed)".
      return Answer(ServiceStatus::kNotRunning, reason.empty() ? not_running : not_running + " (" + reason + ")");
    case Recorded::kRunning:
      break;
  }
  const int pid = record.pid;
  const std::string which = d.name + " (pid " + std::to_string(pid) + ")";
  // A failed signal is an error only if the process is still the recorded one. If it ended in the
  // meantime, the wait below returns at once and the stop succeeds.
  if (!process::SignalIfSame(pid, record.identity, false) && process::IsSameProcess(pid, record.identity)) {
    return Failed("cannot stop " + which + ": " +
                  (process::MaySignal(pid) ? std::string("it cannot be signalled") : "not permitted to signal it"));
  }
  std::string how = d.name + " stopped";
  if (!WaitUntilGone(pid, record.identity, settings_.grace)) {
    // The result is not needed: if the process ended just before, the next wait sees that, and if
    // it could not be signalled, that wait runs out.
    process::SignalIfSame(pid, record.identity, true);
    if (!WaitUntilGone(pid, record.identity, settings_.kill_wait)) {
      // The pid file is kept on this path, so the process stays on record and a later Stop can try
      // again.
      return Failed("cannot stop " + which + ": it did not end even after SIGKILL");
    }
    how = d.name + " did not end within " + std::to_string(settings_.grace.count()) +
          " ms of SIGTERM and was killed";
  }
  files::RemoveFile(pid_path);
  return Answer(ServiceStatus::kAccepted, how);
}

}  // namespace nim::service

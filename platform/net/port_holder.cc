/*
 * Names the processes behind a local TCP port in two steps: the kernel's socket tables give the
 * inodes of the sockets on the port, and the descriptor links under /proc show who has those
 * inodes open. An empty answer means no such socket was found; a fixed phrase is returned when
 * there is one but no holder could be seen.
 */
#include "net/port_holder.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace nim::net {
namespace {

// Compared as text with the state column of the table, which is in hexadecimal.
constexpr char kListenState[] = "0A";

// The inodes of the sockets whose local port is `port` in one table,
// listening ones first.
void SocketInodes(const char* table, int port, std::vector<std::string>* listening, std::vector<std::string>* other) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    // The field is "address:port" with both parts in hexadecimal, so port 8080 is read from
    // "1F90".
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long local_port = 0;
    if (std::sscanf(local.c_str() + colon + 1, "%lx", &local_port) != 1) continue;
    // Inode 0 means that no descriptor refers to the socket, as in TIME_WAIT, so there would be no
    // process to find.
    if (static_cast<int>(local_port) != port || inode == "0") continue;
    (state == kListenState ? listening : other)->push_back(inode);
  }
}

std::string ProgramName(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The processes with a descriptor on the socket inode, as "process N (name)".
std::vector<std::string> Holders(const std::string& inode) {
  std::vector<std::string> found;
  const std::string target = "socket:[" + inode + "]";
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    // Only the folders with all-digit names are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fd_folder = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fd_folder.c_str());
    if (fds == nullptr) continue;  // gone, or another user's
    while (const dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char link[64];
      const std::string path = fd_folder + "/" + fd->d_name;
      // readlink adds no terminator, so one byte is kept for it. A ten-digit inode makes a
      // 19-character target; a longer link is cut short and cannot match.
      const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      if (target == link) {
        found.push_back("process " + pid + " (" + ProgramName(pid) + ")");
        // One descriptor is enough, so a process is listed once for an inode even if it duplicated
        // the socket.
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

}  // namespace

std::string DescribePortHolder(int port) {
  std::vector<std::string> listening, other;
  SocketInodes("/proc/net/tcp", port, &listening, &other);
  // A socket listening on IPv6 may serve IPv4 as well but appears only in this table.
  SocketInodes("/proc/net/tcp6", port, &listening, &other);
  std::vector<std::string> inodes = listening;
  inodes.insert(inodes.end(), other.begin(), other.end());
  if (inodes.empty()) return std::string();
  std::set<std::string> named;
  std::string text;
  for (const std::string& inode : inodes) {
    for (const std::string& holder : Holders(inode)) {
      // A process with several sockets on the port is named once, at its first place, which keeps
      // holders of listening sockets in front.
      if (!named.insert(holder).second) continue;
      if (!text.empty()) text += ", ";
      text += holder;
    }
  }
  return text.empty() ? std::string("a process this one may not look into") : text;
}

}  // namespace nim::net

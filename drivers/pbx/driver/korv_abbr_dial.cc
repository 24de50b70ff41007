// The personal abbreviated-dialling lists of a station: three types over the
// one ZEPL object "abbr pers", told apart on the terminal by the list number
// that follows the object words.

#include <string>

#include "driver/korv_object_handler.h"
#include "text/ascii_case.h"

namespace nim::pbx {
namespace {

constexpr const char kAbbrDisplay[] = "cdisplay abbr pers";
constexpr const char kAbbrChange[] = "cch abbr pers";
// The field of a change that carries the list number.
constexpr const char kListField[] = "000dff00";

}  // namespace

int KorvObjectHandler::AbbrListNumber(const std::string& type) {
  if (nim::text::IEquals(type, "korvathAbbrdialperslist2")) return 2;
  if (nim::text::IEquals(type, "korvathAbbrdialperslist3")) return 3;
  return 1;
}

void KorvObjectHandler::RewriteAbbrDisplay(std::string& command, const std::string& key, const std::string& type) {
  const size_t prefix = sizeof kAbbrDisplay - 1;
  if (command.compare(0, prefix, kAbbrDisplay) != 0) return;
  if (!family_.abbr_notification_mode) {
    command = std::string(kAbbrDisplay) + " list " + std::to_string(AbbrListNumber(type)) + " " + key + "\r\nt\r\n";
    return;
  }
  // Built from a notification: the list words follow the extension.
  size_t list = command.find("list 3");
  if (list == std::string::npos) list = command.find("list 2");
  if (list == std::string::npos) list = command.find("list 1");
  if (list == std::string::npos || list <= 20 || command.size() < list + 3) return;
  const std::string listText = command.substr(list, command.size() - 3 - list);
  const size_t wordStart = prefix + 1;
  const size_t wordEnd = command.find(' ', wordStart);
  const std::string word = command.substr(wordStart, (wordEnd == std::string::npos ? command.size() : wordEnd) - wordStart);
  command = std::string(kAbbrDisplay) + " " + listText + " " + word + "\r\nt\r\n";
}

void KorvObjectHandler::RewriteAbbrChange(std::string& command, const std::string& type) {
  std::string list = std::to_string(AbbrListNumber(type));
  const size_t fieldLine = command.find('f');
  int index = 0;
  if (fieldLine != std::string::npos) {
    size_t start = fieldLine + 1;
    for (int n = 1;; ++n) {
      const size_t tab = command.find('\t', start);
      const size_t lineEnd = command.find('\r', start);
      if (tab == std::string::npos || (lineEnd != std::string::npos && lineEnd < tab)) break;
      if (command.compare(start, tab - start, kListField) == 0) {
        index = n;
        break;
      }
      start = tab + 1;
    }
  }
  // The first field's value has no TAB before it: a list field there, like
  // none at all, leaves the type's own list.
  const size_t data = command.find("\rd");
  if (index > 1 && data != std::string::npos) {
    size_t at = data + 2;
    for (int tabs = 0; tabs < index - 1 && at != std::string::npos; ++tabs) {
      at = command.find('\t', at);
      if (at != std::string::npos) ++at;
    }
    if (at != std::string::npos && at < command.size() && command[at] >= '1' && command[at] <= '9') {
      list = std::string(1, command[at]);
    }
  }
  const std::string replacement = std::string(kAbbrChange) + " list " + list;
  for (size_t at = command.find(kAbbrChange); at != std::string::npos;
       at = command.find(kAbbrChange, at + replacement.size())) {
    command.replace(at, sizeof kAbbrChange - 1, replacement);
  }
}

bool KorvObjectHandler::IsReplyForList(const std::string& reply, const std::string& type) {
  size_t at = reply.find("personal");
  if (at == std::string::npos) at = 0;
  int tabs = 0;
  std::string field;
  for (; at < reply.size(); ++at) {
    if (reply[at] != '\t') {
      if (tabs == 2) field += reply[at];
      continue;
    }
    if (++tabs == 3) return nim::text::IEquals(field, std::to_string(AbbrListNumber(type)));
  }
  return true;
}

}  // namespace nim::pbx

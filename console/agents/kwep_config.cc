/*
 * Turns the text of kwep.config into settings and back, and does the file operations this needs.
 * Text is cut into lines, each line is stripped of leading white space and recognised by its first
 * word, and its values are found by their tabs; reading and rewriting share these steps, so they
 * agree on which line is which. Passwords are shifted by position, XORed with a fixed key and
 * written as octal escapes, and reading takes the same steps backwards. RewriteKwepText does not
 * check its settings, so CheckKwepSettings has to pass first.
 */
#include "kwep_config.h"

#include <cstdio>

#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "protocol/text_scrambler.h"
#include "text/ascii_case.h"

namespace nim::varnel {

namespace {

// Held as an unsigned byte so that the XOR below works on values from 0 to 255, whether or not
// char is signed.
constexpr unsigned char kKey = static_cast<unsigned char>(nim::protocol::kTextScrambleKey);

// A fixed set of characters, independent of the locale and usable with negative char values, which
// the standard isspace does not allow.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Also removes the '\r' that SplitKwepLines leaves on a line ended by "\r\n".
std::string TrimTrailing(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && IsSpace(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

// A value between double quotes loses its first and last characters.
std::string Unquote(const std::string& text) {
  // Only the opening quote is tested, so the value must be trimmed first: from "abc" followed by
  // '\r' the '\r' would be cut off and the closing quote kept. A lone quote comes back as it is.
  if (text.size() >= 2 && text[0] == '"') return text.substr(1, text.size() - 2);
  return text;
}

bool IStartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && nim::text::IEquals(text.substr(0, prefix.size()), prefix);
}

// The text after the first tab (up to a second one when `two`), and for
// two-valued lines the text after the second tab.
bool SplitValues(std::string_view line, bool two, std::string* first, std::string* second) {
  // For a two-valued line, "Ldap", tab, "h", tab, "389" gives "h" and "389". With `two` false
  // `second` is not touched, and further tabs stay part of the first value.
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return false;
  if (!two) {
    *first = std::string(line.substr(tab + 1));
    return true;
  }
  const size_t tab2 = line.find('\t', tab + 1);
  if (tab2 == std::string_view::npos) return false;
  *first = std::string(line.substr(tab + 1, tab2 - tab - 1));
  *second = std::string(line.substr(tab2 + 1));
  return true;
}

bool IsPrintableAscii(std::string_view text) {
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 32 || b > 126) return false;
  }
  return true;
}

}  // namespace

// Every byte takes four characters, so 65 becomes \101; with the closing NUL that fills the five
// of `digits`. The unsigned cast keeps a byte above 127 at three digits.
std::string OctalEscape(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    char digits[5];
    std::snprintf(digits, sizeof digits, "\\%03o", static_cast<unsigned char>(c));
    out += digits;
  }
  return out;
}

// A backslash ends the number before it, and the last number is added after the loop. "\101\102"
// runs through 1, 8 and 65, gives 'A' at the second backslash and 'B' at the end. Characters that
// are neither digits nor backslashes are passed over.
std::string OctalUnescape(std::string_view text) {
  std::string out;
  unsigned char value = 0;
  for (char c : text) {
    if (c == '\\') {
      if (value != 0) out += static_cast<char>(value);
      value = 0;
    } else if (c >= '0' && c <= '9') {
      value = static_cast<unsigned char>(value * 8 + (c - '0'));
    }
  }
  if (value != 0) out += static_cast<char>(value);
  return out;
}

std::string ScrambleKwepPassword(std::string_view plain) {
  std::string scrambled;
  for (size_t i = 0; i < plain.size(); ++i) {
    // The shift runs from 1 to 32 by position and then starts again, so equal letters side by side
    // are stored as different bytes.
    unsigned int r = static_cast<unsigned char>(plain[i]) + (i % 32) + 1;
    r &= 0xFF;
    // Brings a sum above 126 back into the printable range, in effect by taking off 95. 'z' (122)
    // at index 9 gives 132, and 132 % 126 + 31 is 37.
    if (r > 126) r = (r % 126) + 31;
    scrambled += static_cast<char>(static_cast<unsigned char>(r) ^ kKey);
  }
  return OctalEscape(scrambled);
}

std::string UnscrambleKwepPassword(std::string_view stored) {
  // A leading backslash marks the octal form; anything else is taken as the scrambled bytes
  // themselves.
  const std::string bytes = !stored.empty() && stored[0] == '\\' ? OctalUnescape(stored) : std::string(stored);
  std::string plain;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>((static_cast<unsigned char>(bytes[i]) ^ kKey) - (i % 32) - 1);
    // Undoes the wrap: 37 at index 9 gives 27, and 27 + 95 is 122, 'z' again. The test is exact
    // for printable text, because a shift of at most 32 wraps only characters from 95 up, and
    // these land below 32 here.
    if (b < 32) b = static_cast<unsigned char>(b + 95);
    plain += static_cast<char>(b);
  }
  return plain;
}

// The limit counts plain characters; in the file each takes four, so 255 of them fill 1020. The
// printable range is the one for which the shift can be undone. An empty password passes.
bool IsStorableKwepPassword(std::string_view password) {
  return password.size() <= kKwepMaxText && IsPrintableAscii(password);
}

// The result is a view into the caller's line, so that string must outlive it.
std::string_view StripLeadingSpace(std::string_view line) {
  size_t start = 0;
  while (start < line.size() && IsSpace(line[start])) ++start;
  return line.substr(start);
}

// Compares only the beginning of the line, without regard to case, so leading white space has to
// be stripped before the call.
KwepLineKind RecogniseKwepLine(std::string_view line) {
  if (IStartsWith(line, "superuser")) return KwepLineKind::kSuperUser;
  if (IStartsWith(line, "ldap")) return KwepLineKind::kLdap;
  if (IStartsWith(line, "root")) return KwepLineKind::kRoot;
  if (IStartsWith(line, "RunSSLServer")) return KwepLineKind::kRunSslServer;
  if (IStartsWith(line, "LocalPortSSL")) return KwepLineKind::kLocalPortSsl;
  if (IStartsWith(line, "remoteportSSL")) return KwepLineKind::kRemotePortSsl;
  // keystorePW begins with keystore too; without the second condition the password line would be
  // taken for the keystore's path.
  if (IStartsWith(line, "keystore") && line.find("keystorePW") == std::string_view::npos)
    return KwepLineKind::kKeystore;
  if (IStartsWith(line, "keystorePW")) return KwepLineKind::kKeystorePassword;
  return KwepLineKind::kOther;
}

// "a\nb" and "a\nb\n" both give two lines, since a final newline starts no further one. Blank
// lines in between are kept as empty strings, and an empty text gives no lines.
std::vector<std::string> SplitKwepLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Collects into a local and hands it over only at the end, so a line that cannot be read leaves
// *login untouched. When a line occurs twice the last one counts. The SSL lines are passed over,
// even without their tabs.
bool ParseKwepLogin(std::string_view text, KwepLogin* login, std::string* error) {
  KwepLogin read;
  for (const std::string& raw : SplitKwepLines(text)) {
    const std::string_view line = StripLeadingSpace(raw);
    std::string first, second;
    switch (RecogniseKwepLine(line)) {
      case KwepLineKind::kSuperUser:
        if (!SplitValues(line, true, &first, &second)) {
          *error = "Error while parsing 'SuperUser' entry";
          return false;
        }
        read.superUser = first;
        read.password = UnscrambleKwepPassword(Unquote(TrimTrailing(second)));
        break;
      case KwepLineKind::kLdap:
        if (!SplitValues(line, true, &first, &second)) {
          *error = "Error while parsing 'Ldap' entry";
          return false;
        }
        read.ldapHost = Unquote(TrimTrailing(first));
        read.ldapPort = TrimTrailing(second);
        break;
      case KwepLineKind::kRoot:
        if (!SplitValues(line, false, &first, &second)) {
          *error = "Error while parsing 'Root' entry";
          return false;
        }
        read.root = TrimTrailing(first);
        break;
      default:
        break;
    }
  }
  *login = std::move(read);
  return true;
}

// Writes straight into *settings, unlike ParseKwepLogin: settings the file does not name keep the
// caller's values, and after a failing line those read before it remain.
bool ParseKwepSettings(std::string_view text, KwepSettings* settings, std::string* error) {
  bool local_read = false;
  bool remote_read = false;
  bool ok = true;
  for (const std::string& raw : SplitKwepLines(text)) {
    const std::string_view line = StripLeadingSpace(raw);
    const KwepLineKind kind = RecogniseKwepLine(line);
    if (kind == KwepLineKind::kOther) continue;
    const bool two = kind == KwepLineKind::kSuperUser || kind == KwepLineKind::kLdap;
    std::string first, second;
    if (!SplitValues(line, two, &first, &second)) {
      // Indexed by the line's kind, so the messages must stay in the order of the KwepLineKind
      // values; kOther has been skipped above.
      static const char* const kMessages[] = {
          "Error while parsing 'SuperUser' entry",
          "Error while parsing 'Ldap' entry",
          "Error while parsing 'Root' entry",
          "Error while parsing 'RunSSLServer' entry \n",
          "Error while parsing 'LocalPortSSL' entry \n",
          "Error while parsing 'remoteportSSL' entry",
          "Error while parsing keystore entry\n",
          "Error while parsing keystorePW entry\n",
      };
      *error = kMessages[static_cast<int>(kind)];
      ok = false;
      break;
    }
    switch (kind) {
      case KwepLineKind::kSuperUser:
        settings->superUser = first;
        settings->password = UnscrambleKwepPassword(Unquote(TrimTrailing(second)));
        break;
      case KwepLineKind::kLdap:
        settings->ldapHost = Unquote(TrimTrailing(first));
        settings->ldapPort = TrimTrailing(second);
        break;
      case KwepLineKind::kRoot:
        settings->baseDn = TrimTrailing(first);
        break;
      case KwepLineKind::kRunSslServer:
        // Any value other than "on", in either case, switches SSL off.
        settings->useSsl = nim::text::IEquals(TrimTrailing(first), "on");
        break;
      case KwepLineKind::kLocalPortSsl:
        settings->localPortSsl = TrimTrailing(first);
        local_read = true;
        break;
      case KwepLineKind::kRemotePortSsl:
        settings->remotePortSsl = TrimTrailing(first);
        remote_read = true;
        break;
      case KwepLineKind::kKeystore:
        settings->keystore = TrimTrailing(first);
        break;
      case KwepLineKind::kKeystorePassword:
        settings->keystorePassword = UnscrambleKwepPassword(Unquote(TrimTrailing(first)));
        break;
      case KwepLineKind::kOther:
        break;
    }
  }
  // Runs after a failed line as well. A port the file does not name takes the default even when
  // the caller had passed one in.
  if (!local_read) settings->localPortSsl = kDefaultLocalPortSsl;
  if (!remote_read) settings->remotePortSsl = kDefaultRemotePortSsl;
  return ok;
}

// The keystore password is checked only with SSL on, because RewriteKwepText writes it only then.
bool CheckKwepSettings(const KwepSettings& settings, std::string* message) {
  if (!IsStorableKwepPassword(settings.password) ||
      (settings.useSsl && !IsStorableKwepPassword(settings.keystorePassword))) {
    *message = "Passwords may hold only printable ASCII characters, at most 255 of them.";
    return false;
  }
  const std::pair<const char*, const std::string*> texts[] = {
      {"SuperUser", &settings.superUser},       {"Host", &settings.ldapHost},
      {"Port", &settings.ldapPort},             {"Base", &settings.baseDn},
      {"SSL local port", &settings.localPortSsl}, {"SSL remote port", &settings.remotePortSsl},
      {"Keystore / Truststore", &settings.keystore},
  };
  for (const auto& [label, text] : texts) {
    // Tabs and line ends separate the file's values. A host "a", tab, "b" would be read back as
    // host "a" with its opening quote, and the rest would go to the port.
    if (text->size() > kKwepMaxText || text->find_first_of("\t\r\n") != std::string::npos) {
      *message = std::string("\"") + label + "\" must be one line of at most 255 characters without tabs.";
      return false;
    }
  }
  return true;
}

// SuperUser, Ldap and Root lines are replaced where they stand. RunSSLServer and, with SSL on, the
// four SSL lines are also added at the end when the text has none.
std::string RewriteKwepText(std::string_view text, const KwepSettings& s) {
  const std::string run_ssl = std::string("RunSSLServer\t") + (s.useSsl ? "on" : "off") + "\n";
  const std::string ssl_lines[] = {
      "LocalPortSSL\t" + s.localPortSsl + "\n",
      "remoteportSSL\t" + s.remotePortSsl + "\n",
      "keystore\t" + s.keystore + "\n",
      "keystorePW\t\"" + ScrambleKwepPassword(s.keystorePassword) + "\"\n",
  };
  bool run_ssl_met = false;
  bool ssl_met[4] = {false, false, false, false};
  std::string out;
  for (const std::string& raw : SplitKwepLines(text)) {
    const std::string_view line = StripLeadingSpace(raw);
    const KwepLineKind kind = RecogniseKwepLine(line);
    switch (kind) {
      case KwepLineKind::kSuperUser:
        out += "SuperUser\t" + s.superUser + "\t\"" + ScrambleKwepPassword(s.password) + "\"\n";
        break;
      case KwepLineKind::kLdap:
        out += "Ldap\t\"" + s.ldapHost + "\"\t" + s.ldapPort + "\n";
        break;
      case KwepLineKind::kRoot:
        out += "Root\t" + s.baseDn + "\n";
        break;
      case KwepLineKind::kRunSslServer:
        out += run_ssl;
        run_ssl_met = true;
        break;
      case KwepLineKind::kLocalPortSsl:
      case KwepLineKind::kRemotePortSsl:
      case KwepLineKind::kKeystore:
      case KwepLineKind::kKeystorePassword: {
        // Relies on the four SSL kinds following one another in KwepLineKind in the order of
        // ssl_lines; a kind inserted between them would write the wrong line.
        const int index = static_cast<int>(kind) - static_cast<int>(KwepLineKind::kLocalPortSsl);
        ssl_met[index] = true;
        // With SSL off the line is dropped, so its value is no longer in the file.
        if (s.useSsl) out += ssl_lines[index];
        break;
      }
      case KwepLineKind::kOther:
        // Unknown lines are kept in their place but lose their leading white space.
        out += std::string(line) + "\n";
        break;
    }
  }
  if (!run_ssl_met) out += run_ssl;
  if (s.useSsl) {
    for (int i = 0; i < 4; ++i) {
      if (!ssl_met[i]) out += ssl_lines[i];
    }
  }
  return out;
}

std::string ReplaceKwepRoot(std::string_view text, std::string_view root) {
  std::string out;
  for (const std::string& raw : SplitKwepLines(text)) {
    const std::string_view line = StripLeadingSpace(raw);
    if (RecogniseKwepLine(line) == KwepLineKind::kRoot)
      out += "Root\t" + std::string(root) + "\n";
    else
      out += std::string(line) + "\n";
  }
  return out;
}

std::string KwepFilePath(const std::string& folder) {
  // An empty folder gives the bare name, relative to the current directory. "/a" and "/a/" lead to
  // the same path.
  if (folder.empty()) return kKwepFileName;
  return folder.back() == '/' ? folder + kKwepFileName : folder + "/" + kKwepFileName;
}

// Follows the rules of KwepFilePath, so both files lie in the same folder and the one can be
// renamed over the other within one file system.
std::string KwepTempFilePath(const std::string& folder) {
  if (folder.empty()) return kKwepTempFileName;
  return folder.back() == '/' ? folder + kKwepTempFileName : folder + "/" + kKwepTempFileName;
}

bool KwepFiles::Read(const std::string& path, std::string* text) {
  std::string error;
  return nim::files::ReadRegularFile(path, text, &error);
}

namespace {

// Writes the whole text through a descriptor just opened on path, on disk
// before it answers true; a file written in part is removed.
bool WriteOpened(int fd, const std::string& path, const std::string& text) {
  // A failed open returns before the removal below: whatever lies at the path was not written here
  // and must stay.
  if (fd < 0) return false;
  const bool ok = nim::files::WriteAll(fd, text) && nim::files::SyncFile(fd);
  // Closes the descriptor on success and failure alike, so callers hand it over and must not use
  // it again.
  nim::files::CloseFile(fd);
  if (!ok) nim::files::RemoveFile(path);
  return ok;
}

}  // namespace

// A failed write removes the path, so a file that must survive has to be written under another
// name and then renamed.
bool KwepFiles::Write(const std::string& path, const std::string& text) {
  return WriteOpened(nim::files::OpenForWriting(path), path, text);
}

bool KwepFiles::Rename(const std::string& from, const std::string& to) {
  if (!nim::files::RenameFile(from, to)) return false;
  const size_t slash = to.rfind('/');
  // Syncing the folder puts the new name on disk. Its result does not change the answer, as the
  // rename has already taken place.
  nim::files::SyncFolder(slash == std::string::npos ? "." : to.substr(0, slash));
  return true;
}

// The source is read first, so a missing one creates nothing. Mode 0600 leaves the copy to its
// owner, since kwep.config holds passwords.
bool KwepFiles::Copy(const std::string& from, const std::string& to) {
  std::string text;
  // Only under a name nothing holds: a file there, even one that could not
  // be read, is the agent's and stays.
  return Read(from, &text) && WriteOpened(nim::files::CreateNewFile(to, 0600), to, text);
}

KwepFiles& DefaultKwepFiles() {
  // Made on the first call and shared from then on, so the references kept by the models stay
  // valid while the program runs.
  static KwepFiles files;
  return files;
}

}  // namespace nim::varnel

#pragma once
// The trigger agent's own settings file "kwep.config": one setting a line,
// a keyword, a tab and a value (two tab-separated values for the superuser
// and the LDAP server). The console reads and rewrites the login and SSL
// lines and leaves every other line to the agent. The two passwords in it
// are scrambled and written as octal escapes.
//
// This part holds no widgets and no prompts, so that the trigger-agent
// stand-in reads the file exactly as the console writes it.

#include <string>
#include <string_view>
#include <vector>

namespace nim::varnel {

constexpr const char* kKwepFileName = "kwep.config";
constexpr const char* kKwepTempFileName = "kwepNew.config";
// The ports the agent uses when its file names none.
constexpr const char* kDefaultLocalPortSsl = "4010";
constexpr const char* kDefaultRemotePortSsl = "636";
// The longest text the agent's fields hold.
constexpr size_t kKwepMaxText = 255;

// Each byte as a backslash and three octal digits.
std::string OctalEscape(std::string_view bytes);
// Digits accumulate into a byte, each backslash ends one; zero bytes are
// dropped.
std::string OctalUnescape(std::string_view text);

// Scrambles with the system's text-scrambler key and escapes; the inverse
// of UnscrambleKwepPassword for every printable ASCII text.
std::string ScrambleKwepPassword(std::string_view plain);
// Reads the escaped form when the text begins with a backslash, raw bytes
// otherwise.
std::string UnscrambleKwepPassword(std::string_view stored);

// What the file and the agent hold: printable ASCII (32 to 126), at most
// 255 characters.
bool IsStorableKwepPassword(std::string_view password);

enum class KwepLineKind {
  kSuperUser,
  kLdap,
  kRoot,
  kRunSslServer,
  kLocalPortSsl,
  kRemotePortSsl,
  kKeystore,
  kKeystorePassword,
  kOther,
};

// Leading white space removed, as every reader and rewrite does first.
std::string_view StripLeadingSpace(std::string_view line);
// Recognises a line (leading white space already removed) by the start of
// its keyword, without regard to case, in the file's fixed order. The
// "keystorePW" test inside a keystore line respects case.
KwepLineKind RecogniseKwepLine(std::string_view line);

// The file's lines, whole however long; the line ends removed.
std::vector<std::string> SplitKwepLines(std::string_view text);

// What the console's agent record takes from the file.
struct KwepLogin {
  std::string superUser;
  std::string password;  // plain
  std::string ldapHost;
  std::string ldapPort;
  std::string root;
};

// The last superuser, LDAP and root line of the text; kinds without a line
// give empty fields. False with the message, and `login` unchanged, when
// one of those lines lacks a tab its values need.
bool ParseKwepLogin(std::string_view text, KwepLogin* login, std::string* error);

// Every setting of the start-up parameters.
struct KwepSettings {
  std::string superUser;
  std::string password;  // plain
  std::string ldapHost;
  std::string ldapPort;
  std::string baseDn;
  bool useSsl = false;
  std::string localPortSsl;
  std::string remotePortSsl;
  std::string keystore;
  std::string keystorePassword;  // plain
};

// Reads every recognised line into `settings`. A line without the tab its
// value needs ends the reading with that line's message; what was read
// before stays. The SSL ports not read get their defaults either way.
bool ParseKwepSettings(std::string_view text, KwepSettings* settings, std::string* error);

// Refuses what the file or the agent cannot hold: passwords outside
// printable ASCII, and texts of more than 255 characters. The message
// names the field.
bool CheckKwepSettings(const KwepSettings& settings, std::string* message);

// The rewritten text: recognised lines written anew from `settings`, the
// SSL lines dropped when SSL is off, missing RunSSLServer and (with SSL)
// SSL lines appended; other lines copied without their leading blanks.
std::string RewriteKwepText(std::string_view text, const KwepSettings& settings);
// The text with every root line replaced by one for `root`.
std::string ReplaceKwepRoot(std::string_view text, std::string_view root);

// "<folder>/kwep.config"; an empty folder gives the bare name (the current
// folder).
std::string KwepFilePath(const std::string& folder);
std::string KwepTempFilePath(const std::string& folder);

// The file operations of a rewrite, replaceable in tests.
class KwepFiles {
 public:
  virtual ~KwepFiles() = default;
  virtual bool Read(const std::string& path, std::string* text);
  // Writes the whole file readable by its owner only, on disk before it
  // returns true.
  virtual bool Write(const std::string& path, const std::string& text);
  virtual bool Rename(const std::string& from, const std::string& to);
  // Copies to a name nothing holds yet; false when something is there.
  virtual bool Copy(const std::string& from, const std::string& to);
};
KwepFiles& DefaultKwepFiles();

enum class KwepRewrite {
  kDone,
  kNoFile,     // kwep.config could not be read; nothing written
  kNoTemp,     // kwepNew.config could not be written
  kNotReplaced,  // the new file could not take the old one's place
};

// Reads kwep.config in the folder, writes `transform` of it to
// kwepNew.config and renames that over kwep.config, so that the file is
// never half written: on any failure the old content stays.
template <typename Transform>
KwepRewrite RewriteKwepFile(KwepFiles& files, const std::string& folder, Transform transform) {
  std::string text;
  if (!files.Read(KwepFilePath(folder), &text)) return KwepRewrite::kNoFile;
  if (!files.Write(KwepTempFilePath(folder), transform(text))) return KwepRewrite::kNoTemp;
  if (!files.Rename(KwepTempFilePath(folder), KwepFilePath(folder))) return KwepRewrite::kNotReplaced;
  return KwepRewrite::kDone;
}

}  // namespace nim::varnel

/*
 * Runs a real slapd as a child process for a test. Construction makes the folder, the certificates
 * if asked for, and slapd.conf, then starts the server and puts in the suffix entry through Add.
 * The files live in dir_, while the ports reach the server only on its command line, so Stop and
 * Start can be repeated without writing the configuration again. Add and Search run the OpenLDAP
 * command line tools against it and turn their failures into std::runtime_error.
 */
#include "support/slapd.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "support/free_port.h"

namespace nim::test {
namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSchemaDir = "/etc/ldap/schema/";

// "dc=example,dc=com" -> "example"
std::string FirstDc(const std::string& suffix) {
  // For "dc=example,dc=com" eq is 2 and comma is 10, so 7 characters from index 3 are taken. A
  // suffix of one component has no comma and is read to its end.
  const auto eq = suffix.find('=');
  const auto comma = suffix.find(',');
  return suffix.substr(eq + 1, (comma == std::string::npos ? suffix.size() : comma) - eq - 1);
}

// Gives the tool 30 seconds and answers its exit code. An empty input_file adds no -f, and a null
// output drops what the tool printed.
int RunTool(std::vector<std::string> argv, const std::string& input_file, std::string* output) {
  if (!input_file.empty()) {
    argv.push_back("-f");
    argv.push_back(input_file);
  }
  ChildProcess tool(argv);
  const int rc = tool.Wait(std::chrono::seconds(30));
  if (output) *output = tool.Output();
  return rc;
}

}  // namespace

Slapd::Slapd() : Slapd(Options{}) {}

Slapd::Slapd(Options options)
    : options_(std::move(options)), dir_("slapd"), port_(FreeLoopbackPort()) {
  std::filesystem::create_directories(dir_.File("db"));
  if (options_.tls) {
    tls_port_ = FreeLoopbackPort();
    MakeCertificates();
  }
  WriteConfig();
  // Another test's server may take a free port before this one listens on
  // it: this one is then started again on other ports.
  for (int attempt = 1;; ++attempt) {
    try {
      Start();
      break;
    } catch (const std::runtime_error&) {
      // The third failure goes to the caller. A retry needs no new slapd.conf, as that file names
      // no port.
      if (attempt == 3) throw;
      Stop();
      port_ = FreeLoopbackPort();
      if (options_.tls) tls_port_ = FreeLoopbackPort();
    }
  }
  Add("dn: " + options_.suffix + "\nobjectClass: dcObject\nobjectClass: organization\no: " +
      FirstDc(options_.suffix) + "\ndc: " + FirstDc(options_.suffix) + "\n");
}

Slapd::~Slapd() { Stop(); }

void Slapd::WriteConfig() {
  std::string conf;
  // The order counts: inetorgperson builds on cosine, and cosine on core, so each must be read
  // after the one it uses.
  for (const char* s : {"core", "cosine", "inetorgperson"}) {
    conf += std::string("include ") + kSchemaDir + s + ".schema\n";
  }
  for (const auto& s : options_.extra_schemas) conf += "include " + s + "\n";
  conf += "modulepath /usr/lib/ldap\nmoduleload back_mdb\n";
  conf += "pidfile " + dir_.File("slapd.pid") + "\n";
  conf += "argsfile " + dir_.File("slapd.args") + "\n";
  conf += "database mdb\nmaxsize 67108864\n";
  conf += "suffix \"" + options_.suffix + "\"\n";
  conf += "rootdn \"" + options_.root_dn + "\"\n";
  conf += "rootpw " + options_.root_password + "\n";
  if (options_.tls) {
    conf += "TLSCACertificateFile " + CaFile() + "\n";
    conf += "TLSCertificateFile " + dir_.File("server.pem") + "\n";
    conf += "TLSCertificateKeyFile " + dir_.File("server.key") + "\n";
  }
  conf += "directory " + dir_.File("db") + "\n";
  // Lines after "database mdb" belong to that database. The access rules keep the order they were
  // given in, since slapd stops at the first one that matches.
  for (const auto& limit : options_.limits) conf += limit + "\n";
  for (const auto& acl : options_.acls) conf += acl + "\n";
  dir_.Write("slapd.conf", conf);
}

void Slapd::MakeCertificates() {
  const std::string d = dir_.path();
  // Makes two self-signed CAs but signs the server's certificate with ca alone, so a client
  // trusting other-ca.pem must reject it. The address goes in through san.ext because signing a
  // request does not carry extensions over by itself; "set -e" turns any failed step into a
  // non-zero exit.
  const std::string script =
      "set -e; cd '" + d + "'\n"
      "for ca in ca other-ca; do\n"
      "  openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.pem -days 2 "
      "-subj \"/CN=Nimbrel test $ca\" 2>/dev/null\n"
      "done\n"
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1 2>/dev/null\n"
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext\n"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile san.ext 2>/dev/null\n"
      "chmod 644 server.key\n";
  std::string out;
  if (RunTool({"sh", "-c", script}, "", &out) != 0) {
    throw std::runtime_error("making test certificates failed: " + out);
  }
}

void Slapd::Start() {
  std::string urls = Url();
  if (options_.tls) urls += " " + TlsUrl();
  // With -d, even at level 0, slapd stays in the foreground, so the child process is the server
  // itself and pid() names it.
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      kSlapd, "-f", dir_.File("slapd.conf"), "-h", urls, "-d", "0"});
  process_->WaitForPort(port_, std::chrono::seconds(20));
  if (options_.tls) process_->WaitForPort(tls_port_, std::chrono::seconds(20));
}

void Slapd::Stop() {
  if (process_) process_->Stop();
  process_.reset();
}

void Slapd::Add(const std::string& ldif) {
  const std::string file = dir_.Write("add.ldif", ldif);
  std::string out;
  const int rc = RunTool({"ldapadd", "-x", "-H", Url(), "-D", options_.root_dn, "-w",
                          options_.root_password},
                         file, &out);
  if (rc != 0) throw std::runtime_error("ldapadd failed (" + std::to_string(rc) + "): " + out);
}

int Slapd::pid() const { return process_ ? process_->pid() : -1; }

std::string Slapd::Search(const std::string& base, const std::string& filter, const std::string& scope,
                          const std::vector<std::string>& attributes) {
  std::string out;
  std::vector<std::string> command = {"ldapsearch", "-x", "-LLL", "-H", Url(), "-D", options_.root_dn, "-w",
                                      options_.root_password, "-b", base, "-s", scope, filter};
  command.insert(command.end(), attributes.begin(), attributes.end());
  const int rc = RunTool(command, "", &out);
  // 32 is LDAP's "no such object": a missing base is an answer a test may look for, not a failure.
  if (rc != 0 && rc != 32) throw std::runtime_error("ldapsearch failed: " + out);
  return out;
}

}  // namespace nim::test

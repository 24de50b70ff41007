/*
 * Builds LDIF text for a small directory tree, loads it into a private slapd and writes the
 * settings files that point at that server. The small record builders each return one complete
 * LDIF record ending in a blank line, so callers join records by plain concatenation and pass the
 * whole string to Add. The photo functions put their entries below ou=Lab, so they need a server
 * that StartEntryDirectory has already filled. WriteEntrySettings touches no server and takes just
 * the port.
 */
#include "entry_directory.h"

namespace nim::ombrin::test {
namespace {

std::string Device(const std::string& cn, const std::string& parent) {
  return "dn: cn=" + cn + "," + parent + "\nobjectClass: top\nobjectClass: device\ncn: " + cn +
         "\ndescription: old\n\n";
}

std::string Unit(const std::string& ou, const std::string& parent) {
  return "dn: ou=" + ou + "," + parent + "\nobjectClass: top\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
}

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' for each byte the last
// group lacks. The single byte 0xff gives n = 0xff0000, digits 63 and 48, and so "/w==". Empty
// input gives an empty string.
std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The step through unsigned char matters where char is signed: a byte such as 0xff would
    // otherwise widen to all ones and, in the second or third position, overwrite the bits of the
    // bytes before it.
    unsigned int n = static_cast<unsigned int>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned int>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

}  // namespace

// The explicit length is needed because the fifth byte is NUL; without it the string would stop
// after four bytes.
const std::string kPhoto("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\xff", 19);

void AddPhotoEntry(nim::test::Slapd& slapd) {
  // The double colon after jpegPhoto marks the value as base64 in LDIF, which a value with NULs
  // needs.
  slapd.Add(std::string("dn: ") + kPhotoDn +
            "\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
            "objectClass: inetOrgPerson\ncn: Photo\nsn: Shot\ndescription: portrait\njpegPhoto:: " +
            Base64(kPhoto) + "\n\n");
}

// Appends the low eight bits of n, so the result is 20 bytes long and differs from kPhoto. 200
// ends in 0xc8, as would 456, so numbers must stay within a range of 256 to give distinct photos.
std::string PhotoOf(int n) { return kPhoto + std::string(1, static_cast<char>(n & 0xff)); }

void AddPhotoSeries(nim::test::Slapd& slapd) {
  std::string ldif;
  for (int n = 200; n <= 202; ++n) {
    const std::string cn = std::to_string(n);
    ldif += "dn: cn=" + cn +
            ",ou=Lab,o=nimbrel\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
            "objectClass: inetOrgPerson\ncn: " + cn + "\nsn: Person" + cn + "\ntelephoneNumber: " + cn +
            "\njpegPhoto:: " + Base64(PhotoOf(n)) + "\n\n";
  }
  slapd.Add(ldif);
}

std::unique_ptr<nim::test::Slapd> StartEntryDirectory() {
  nim::test::Slapd::Options options;
  options.suffix = "o=nimbrel";
  options.root_dn = "cn=admin,o=nimbrel";
  // The manager account may write and everybody else, anonymous included, may only read. In slapd
  // read access includes the right to authenticate, so simple binds against userPassword work
  // under this one rule.
  options.acls = {"access to * by dn.exact=\"" + std::string(kManagerDn) + "\" write by * read"};
  auto slapd = std::make_unique<nim::test::Slapd>(options);
  // Parents stand ahead of their children throughout this text, because an LDAP add below a
  // missing entry fails. Keep that order when adding entries.
  std::string ldif = Unit("Lab", "o=nimbrel");
  ldif += "dn: " + std::string(kAnnDn) +
          "\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
          "objectClass: inetOrgPerson\ncn: Ann\nsn: Lee\nmail: ann@lab.example\nmail: a.lee@lab.example\n"
          "uid: ann\nuserPassword: annpw\ndescription: chemist\n\n";
  for (const char* n : {"100", "101", "102", "103"}) ldif += Device(n, "ou=Lab,o=nimbrel");
  ldif += Unit("Tree", "ou=Lab,o=nimbrel");
  ldif += Device("top1", "ou=Tree,ou=Lab,o=nimbrel");
  ldif += Unit("Mid", "ou=Tree,ou=Lab,o=nimbrel");
  ldif += Device("leaf1", "ou=Mid,ou=Tree,ou=Lab,o=nimbrel");
  ldif += Device("leaf2", "ou=Mid,ou=Tree,ou=Lab,o=nimbrel");
  ldif += Unit("staff", "o=nimbrel");
  ldif += Device("a", "ou=staff,o=nimbrel");
  ldif += "dn: " + std::string(kManagerDn) + "\nobjectClass: top\nobjectClass: person\ncn: manager\nsn: manager\n" +
          "userPassword: " + kManagerPassword + "\n\n";
  ldif += Device("zebra-after", "ou=staff,o=nimbrel");
  ldif += Unit("Outer", "o=nimbrel");
  ldif += Device("first", "ou=Outer,o=nimbrel");
  ldif += Unit("Inner", "ou=Outer,o=nimbrel");
  ldif += Device("inside", "ou=Inner,ou=Outer,o=nimbrel");
  slapd->Add(ldif);
  return slapd;
}

std::string WriteEntrySettings(const nim::test::TempDir& dir, int port, const std::string& priority_list) {
  dir.Write("schema.ini",
            "[Classes]\nClass1=Unit\nClass2=Person\nClass3=Device\nClass4=Bare\n"
            "[Unit]\nClassChain=top,organizationalUnit\nDNAttr=ou\nAttr1=ou\nAttr2=description\nRoot=1\n"
            "[Person]\nClassChain=top,person,organizationalPerson,inetOrgPerson\nDNAttr=cn\nAttr1=sn\nAttr2=cn\n"
            "Attr3=uid\nAttr4=mail\nAttr5=telephoneNumber\nAttr6=title\n"
            "[Device]\nClassChain=top,device\nDNAttr=cn\nAttr1=cn\nAttr2=description\nAttr3=serialNumber\n"
            "[Bare]\nClassChain=top,device\n");
  // The full path of schema.ini goes into SchemaDefFile, tying the two files together. The bind
  // user is written but no password, so a test has to supply kManagerPassword itself.
  return dir.Write("Ombrin.INI", "[ID]\nHost=127.0.0.1\nPort=" + std::to_string(port) + "\nUser=" + kManagerDn +
                                     "\nBase=o=nimbrel\n[Ignored]\nAttr1=userPassword\n[General]\nSchemaDefFile=" +
                                     dir.File("schema.ini") + "\nGWPriorityList=" + priority_list + "\n");
}

}  // namespace nim::ombrin::test

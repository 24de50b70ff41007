#pragma once
// A private slapd for the entry dialogs' tests: o=nimbrel with ou=Lab
// (a person cn=Ann with two mail values, a uid and a password, the
// numbered devices cn=100 to cn=103, the container ou=Tree two levels
// deep) and ou=staff holding the account the browser binds with, between
// two other entries (the server returns children by the length of their
// name first, so cn=a comes before the account and cn=zebra-after after
// it). The settings ignore userPassword and name a schema
// definition file of their own.

#include <memory>
#include <string>

#include "support/slapd.h"
#include "support/temp_dir.h"

namespace nim::ombrin::test {

constexpr char kManagerDn[] = "cn=manager,ou=staff,o=nimbrel";
constexpr char kManagerPassword[] = "managerpw";
constexpr char kAnnDn[] = "cn=Ann,ou=Lab,o=nimbrel";

std::unique_ptr<nim::test::Slapd> StartEntryDirectory();

// cn=Photo in ou=Lab: a person with a text description and a 19-byte
// jpegPhoto that holds NULs and bytes that are not UTF-8.
extern const std::string kPhoto;
constexpr char kPhotoDn[] = "cn=Photo,ou=Lab,o=nimbrel";
void AddPhotoEntry(nim::test::Slapd& slapd);
// cn=200 to cn=202 in ou=Lab: people with sn "Person<n>", telephoneNumber
// "<n>", and a jpegPhoto of their own, PhotoOf(n).
std::string PhotoOf(int n);
void AddPhotoSeries(nim::test::Slapd& slapd);

// Writes the schema definition file and Ombrin.INI into the folder and
// returns the settings file's path; `port` goes into section ID.
std::string WriteEntrySettings(const nim::test::TempDir& dir, int port,
                               const std::string& priority_list = "Person");

}  // namespace nim::ombrin::test

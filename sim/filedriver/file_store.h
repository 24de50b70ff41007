#pragma once
// The objects of the file driver: a text file with one object a line, its
// change-descriptor lines joined by '|', for example
//   contact.cn=ann|contact.tel=4001
// An object's type is the text before the first '.', its key the value of
// its "cn" attribute. The file is replaced whole on every write.

#include <optional>
#include <string>
#include <vector>

namespace nim::sim {

using ObjectLines = std::vector<std::string>;

// An object as its lines, without any "opType" line or the old value of an
// attribute (".oldValue").
ObjectLines WithoutOpType(const ObjectLines& lines);
// The type ("contact") and key (the cn value) of an object; empty when the
// lines name none.
std::string TypeOf(const ObjectLines& lines);
std::string KeyOf(const ObjectLines& lines);

// One line of the file for an object, and back.
std::string JoinObject(const ObjectLines& lines);
ObjectLines SplitObject(const std::string& line);

// The file's lines, blank ones included; empty when it does not exist.
// False when it exists but cannot be read.
bool ReadFileLines(const std::string& path, std::vector<std::string>* lines);
// The same without the blank lines.
bool ReadObjectFile(const std::string& path, std::vector<std::string>* lines);
// Writes the lines to a temporary file and renames it over the file, so a
// reader never sees half a file. False on any failure.
bool WriteObjectFile(const std::string& path, const std::vector<std::string>& lines);

// The object with this type and key, as a line of the file.
std::optional<size_t> FindObject(const std::vector<std::string>& file, const std::string& type,
                                 const std::string& key);

// The objects of this type that hold every attribute value `named` gives
// (its "opType" and empty values aside), as lines of the file: how a
// removal that names no cn finds what it removes.
std::vector<size_t> FindObjectsLike(const std::vector<std::string>& file, const std::string& type,
                                    const ObjectLines& named);
// The value of an object's attribute (without the type); empty when it has none.
std::string ValueOf(const ObjectLines& lines, const std::string& attribute);

// Attributes of `change` replace those of `object` with the same name;
// new ones are added.
ObjectLines MergeObject(const ObjectLines& object, const ObjectLines& change);

}  // namespace nim::sim

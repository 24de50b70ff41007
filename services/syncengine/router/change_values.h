#pragma once
// A change's value lines ("path=value") parsed once: its root type, its
// operation and its values by path, for the steps of propagation to share
// instead of each scanning the lines again.

#include <map>
#include <string>

#include "sync_engine.hh"

namespace nim::lumbra {

class ChangeValues {
 public:
  using Values = std::map<std::string, std::string>;

  // Every line is split at its first "=" (a value may hold "=" itself); a
  // line without one is kept as its own path and value. Of lines with the
  // same path the first counts.
  static ChangeValues Parse(const Nim::SeqStr& lines);
  // The values as they are written back by WriteTo, without re-reading
  // the lines: their root is that of the first path that is kept.
  static ChangeValues FromValues(Values values);

  // Replaces the change's lines by "path=value", in path order; values
  // marked to be preserved (the marker, any case) are left out.
  static void WriteTo(Nim::ChangeDescriptor& cd, Values values);

  bool empty() const { return empty_; }
  // Whether the first line has a point: its root is the type before it.
  bool dotted() const { return dotted_; }
  // The first line up to its first point without a leading ";"; the whole
  // first line without a point; empty without lines.
  const std::string& root() const { return root_; }
  // The value of "<root>.opType" (path compared in any case), "DEFAULT"
  // without one.
  const std::string& operation() const { return operation_; }
  const Values& values() const { return values_; }
  // Whether values() holds the lines exactly: every line has an "=" and no
  // path comes twice, so the lines may be read from the map in any order.
  bool plain() const { return plain_; }

 private:
  template <typename Lines>
  void ReadTypeAndOperation(const Lines& lines);

  bool empty_ = true;
  bool dotted_ = false;
  bool plain_ = true;
  std::string root_;
  std::string operation_ = "DEFAULT";
  Values values_;
};

}  // namespace nim::lumbra

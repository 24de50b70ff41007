/*
 * Turns a change's lines into a map of values with its root type and operation, and back into
 * lines. Parse reads lines as they came; FromValues starts from an edited map, drops the preserved
 * values and builds lines only to find root and operation. WriteTo drops the same values, so both
 * describe one result.
 */
#include "router/change_values.h"

#include <utility>

#include "router/propagator.h"
#include "text/ascii_case.h"

namespace nim::lumbra {
namespace {

constexpr char kPreserveMarker[] = "_XRZ_PRESERVE_";

void DropPreserved(ChangeValues::Values& values) {
  for (auto it = values.begin(); it != values.end();) {
    it = text::IEquals(it->second, kPreserveMarker) ? values.erase(it) : std::next(it);
  }
}

}  // namespace

template <typename Lines>
void ChangeValues::ReadTypeAndOperation(const Lines& lines) {
  empty_ = lines.empty();
  if (empty_) return;
  const std::string& first = lines.front();
  const size_t dot = first.find('.');
  if (dot == std::string::npos) {
    root_ = first;
  } else {
    dotted_ = true;
    root_ = first.substr(0, dot);
    // ";Person.name=x" gives the root "Person", and the operation is then looked up under
    // "Person.opType".
    if (!root_.empty() && root_[0] == ';') root_.erase(0, 1);
  }
  const std::string key = root_ + ".opType";
  for (const std::string& line : lines) {
    std::string name;
    std::string value;
    if (SplitValueLine(line, &name, &value) && text::IEquals(name, key)) {
      operation_ = std::move(value);
      return;
    }
  }
}

ChangeValues ChangeValues::Parse(const Nim::SeqStr& lines) {
  std::vector<std::string> text;
  text.reserve(lines.length());
  for (CORBA::ULong i = 0; i < lines.length(); ++i) text.emplace_back(lines[i].in());
  ChangeValues parsed;
  parsed.ReadTypeAndOperation(text);
  for (const std::string& line : text) {
    std::string name;
    std::string value;
    if (SplitValueLine(line, &name, &value)) {
      // The emplace stands before the && so that it runs for every line; after it, a value would
      // be lost once plain_ is false.
      parsed.plain_ = parsed.values_.emplace(std::move(name), std::move(value)).second && parsed.plain_;
    } else {
      parsed.plain_ = false;
      parsed.values_.emplace(line, line);
    }
  }
  return parsed;
}

ChangeValues ChangeValues::FromValues(Values values) {
  DropPreserved(values);
  std::vector<std::string> lines;
  lines.reserve(values.size());
  bool plainPaths = true;
  for (const auto& [name, value] : values) {
    // Path "a=b" with value "c" gives the line "a=b=c", which reads back as path "a" with value
    // "b=c"; one such path sends all lines through Parse.
    plainPaths = plainPaths && name.find('=') == std::string::npos;
    lines.push_back(name + "=" + value);
  }
  ChangeValues built;
  if (!plainPaths) {
    // A path with "=" splits differently when its line is read back.
    Nim::SeqStr seq;
    seq.length(static_cast<CORBA::ULong>(lines.size()));
    for (CORBA::ULong i = 0; i < seq.length(); ++i) seq[i] = lines[i].c_str();
    return Parse(seq);
  }
  built.ReadTypeAndOperation(lines);
  built.values_ = std::move(values);
  return built;
}

void ChangeValues::WriteTo(Nim::ChangeDescriptor& cd, Values values) {
  DropPreserved(values);
  cd.valStrings.length(static_cast<CORBA::ULong>(values.size()));
  CORBA::ULong i = 0;
  for (const auto& [name, value] : values) cd.valStrings[i++] = (name + "=" + value).c_str();
}

}  // namespace nim::lumbra

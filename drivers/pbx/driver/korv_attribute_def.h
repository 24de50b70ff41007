#pragma once
// One attribute entry of a switch object type: it ties an attribute path
// of the type's change node to a ZEPL field id and carries the attribute's
// rules. Field ids are 32 bits: the field number (bits 31-16), the first
// instance byte (15-8, 0xff for none) and the second instance byte (7-0,
// 0 for none); array-like attributes put instance numbers into the path.

#include <cstdint>
#include <memory>
#include <string>

namespace nim::pbx {

class KorvAttributeDef {
 public:
  enum Rule : uint8_t {
    kKey = 1,
    kRequired = 2,
    kCantBeEmpty = 4,
    kInterval = 8,
    kEmptyIf = 0x40,
  };
  // The field number of a wildcard definition.
  static constexpr uint32_t kWildcardField = 0xfffffffeu;

  KorvAttributeDef() = default;
  KorvAttributeDef(const KorvAttributeDef&) = delete;
  KorvAttributeDef& operator=(const KorvAttributeDef&) = delete;

  // Fills the definition from an entry text; false for a bad entry.
  bool Parse(const char* entry);

  // The definition of this same-field chain that fits the id best, with
  // its score; null when none fits.
  const KorvAttributeDef* Match(uint32_t id, int* score = nullptr) const;
  // The attribute path for a field id.
  std::string FormatPath(uint32_t id) const;
  // The field id of a path; 0 when the path does not fit the definition or
  // lies outside its interval.
  uint32_t FieldIdFromPath(const std::string& path) const;
  // With numberOnly the field number; otherwise the first non-zero
  // FieldIdFromPath of this definition and its interval chain.
  uint32_t FieldIdFromPathChain(const std::string& path, bool numberOnly) const;
  // Whether the instance the interval applies to (the second when the path
  // has a second placeholder, else the first) lies inside it.
  bool InInterval(int second, int first) const;

  const std::string& Path() const { return path_; }
  void SetPath(const std::string& path) { path_ = path; }
  const std::string& Extra() const { return extra_; }
  const std::string& Default() const { return default_; }
  const std::string& EmptyIfValue() const { return empty_if_; }
  const std::string& WildcardPattern() const { return wildcard_; }
  uint32_t FieldNumber() const { return field_number_; }
  bool HasFieldNumber() const { return field_number_ != 0; }
  bool IsWildcard() const { return field_number_ == kWildcardField; }
  uint8_t Rules() const { return rules_; }
  bool Has(Rule rule) const { return (rules_ & rule) != 0; }
  int FirstAdjustment() const { return first_adjust_; }
  int SecondAdjustment() const { return second_adjust_; }
  int IntervalLow() const { return interval_low_; }
  int IntervalHigh() const { return interval_high_; }
  bool HasFirstPlaceholder() const { return first_offset_ != kNone; }
  bool HasSecondPlaceholder() const { return second_offset_ != kNone; }
  int FixedFirst() const { return first_value_; }
  int FixedSecond() const { return second_value_; }

  KorvAttributeDef* SameFieldNext() const { return same_field_next_.get(); }
  // Appends a definition that shares the field number; the chain owns it.
  void AppendSameField(std::unique_ptr<KorvAttributeDef> def);
  KorvAttributeDef* IntervalNext() const { return interval_next_; }
  // Appends a definition of the same path with its own interval; not owned.
  void AppendInterval(KorvAttributeDef* def);

 private:
  static constexpr int kNone = -1;

  bool ParseFieldId(const std::string& spec, bool* wantFirst, bool* wantSecond);
  bool ParseRules(const std::string& rules);
  // Replaces the whole word `word` of the path by "%d", reading an
  // adjustment behind it; answers the placeholder's offset or kNone.
  int TakePlaceholder(const char* word, int* adjustment);
  std::string FillPlaceholders(int first, int second) const;

  std::string path_;
  std::string extra_;
  uint32_t field_number_ = 0;
  int first_offset_ = kNone;
  int first_value_ = 0;
  int second_offset_ = kNone;
  int second_value_ = 0;
  int second_adjust_ = 0;
  int first_adjust_ = 0;
  int interval_low_ = 0;
  int interval_high_ = 0;
  uint8_t rules_ = 0;
  std::string wildcard_;
  std::string default_;
  std::string empty_if_;
  std::unique_ptr<KorvAttributeDef> same_field_next_;
  KorvAttributeDef* interval_next_ = nullptr;
};

}  // namespace nim::pbx

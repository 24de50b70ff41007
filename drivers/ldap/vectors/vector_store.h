#pragma once
// The PBX's call vectors as the directory keeps them: one entry per vector
// named by korvVectorNumber, its steps packed into the binary attribute
// korvVectorSteps. CallVector and VectorStep are the in-memory model;
// VectorStore reads and writes the vectors under one search base.
//
// Not thread-safe: a store and its vectors belong to the thread that made
// them (the driver's commands reach them one at a time).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct ldap LDAP;

namespace nim::ldap::ZQMVectors {

// The most steps a packed buffer may hold. A PBX vector has a few dozen;
// the limit keeps a hostile buffer from filling memory under the driver lock.
constexpr size_t kMaxSteps = 10000;

// The one failure type of the model, thrown by value.
class ZQMVecException {
 public:
  explicit ZQMVecException(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }

 private:
  std::string text_;
};

class CallVector;

class VectorStep {
 public:
  explicit VectorStep(int32_t number = 0, CallVector* owner = nullptr) : owner_(owner), number_(number) {}

  bool SetAttribute(const std::string& name, const std::string& value);
  std::string GetAttribute(const std::string& name) const;
  std::vector<std::string> GetAttributeNames() const;
  const std::map<std::string, std::string>& Attributes() const { return attributes_; }
  // Bytes of this step's packed record.
  size_t SerializedSize() const;
  int32_t Number() const { return number_; }
  void SetOwner(CallVector* owner) { owner_ = owner; }

 private:
  CallVector* owner_;  // not owned; may be null
  std::map<std::string, std::string> attributes_;
  int32_t number_;
};

class CallVector {
 public:
  CallVector() = default;
  CallVector(const CallVector& other);
  CallVector& operator=(const CallVector& other);
  virtual ~CallVector() = default;

  int32_t Number() const { return number_; }
  void SetNumber(int32_t number);
  bool SetAttribute(const std::string& name, const std::string& value);
  std::string GetAttribute(const std::string& name) const;
  bool HasAttribute(const std::string& name) const { return attributes_.count(name) != 0; }
  void RemoveAttribute(const std::string& name) { attributes_.erase(name); }
  std::vector<std::string> GetAttributeNames() const;
  const std::map<std::string, std::string>& Attributes() const { return attributes_; }

  size_t StepCount() const { return steps_.size(); }
  const std::vector<VectorStep>& Steps() const { return steps_; }
  VectorStep& FindStep(int32_t number);
  bool AddStep(const VectorStep& step);
  bool SetStepAttribute(int32_t number, const std::string& name, const std::string& value);

  bool IsChanged() const { return changed_; }
  void MarkChanged() { changed_ = true; }
  void ClearChanged() { changed_ = false; }

  void SetStepsBuffer(const void* bytes, size_t length);
  const std::string& StepsBuffer() const { return steps_buffer_; }
  void ReleaseStepsBuffer() { steps_buffer_.clear(); }
  // Packs the steps into the steps buffer. A step number or a name or value
  // holding the byte 0xFF would end its record early when read back, so
  // such a vector is refused with a ZQMVecException instead of being packed.
  bool SerializeSteps();
  // Replaces the steps by those unpacked from the steps buffer, in time
  // linear in its size. A buffer of more than max_steps records is refused
  // with a ZQMVecException before anything is unpacked; the steps are then
  // left empty.
  bool RebuildSteps(size_t max_steps = kMaxSteps);

 private:
  void AdoptSteps();

  int32_t number_ = -1;
  std::map<std::string, std::string> attributes_;
  std::string steps_buffer_;
  std::vector<VectorStep> steps_;
  // Step number to its place in steps_, so that finding a step is not a walk.
  std::unordered_map<int32_t, size_t> step_index_;
  bool changed_ = false;
};

class VectorStore {
 public:
  // Makes sure the search base exists (creating missing o, ou and dc
  // entries) and, with load, reads every vector below it. The handle stays
  // the caller's.
  VectorStore(LDAP* connection, const std::string& search_base, bool load);
  virtual ~VectorStore() = default;
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  bool CheckBase(const std::string& dn);
  bool AddVector(const CallVector& vector);
  CallVector& GetVector(int32_t number);
  void RemoveVector(int32_t number);
  bool DeleteVector(int32_t number);
  void DeleteVectorEntry(int32_t number);
  bool Save();
  void Close() {}

  size_t Size() const { return vectors_.size(); }
  const std::vector<std::string>& ErrorTexts() const { return errors_; }
  std::string VectorDN(int32_t number) const;

 private:
  bool EnsureBase();
  bool CreateEntry(const std::string& dn);
  bool Load();
  bool WriteVector(CallVector& vector);
  // 0 when the vector's entry is gone; the library's code otherwise.
  int DeleteEntry(int32_t number);

  LDAP* connection_;
  std::string base_;
  std::vector<CallVector> vectors_;
  std::set<std::string> operational_;
  std::vector<std::string> errors_;
};

}  // namespace nim::ldap::ZQMVectors

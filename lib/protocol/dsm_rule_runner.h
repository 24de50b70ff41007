#pragma once
// The head rule of a DSM: an operator's Python script, named after the DSM
// id, that may inspect and change a command before it is written to the
// store. The script sees the command through the Glimmet module: the
// originator, the object as the store holds it (before image) and the
// command tree (after image), and enters it through its function
// processRule.

#include <string>

typedef struct _object PyObject;

namespace nim::protocol {

class CNode;

// The inputs of one run are set just before Run, which clears them again.
// Runs of all runners in the process are serialised by one process-wide
// mutex (Glimmet's images are process-wide), taken before the global
// interpreter lock; the members of one runner belong to its caller's thread.
class DSMRuleRunner {
 public:
  // Starts the embedded interpreter when it does not run yet.
  DSMRuleRunner();
  virtual ~DSMRuleRunner();
  DSMRuleRunner(const DSMRuleRunner&) = delete;
  DSMRuleRunner& operator=(const DSMRuleRunner&) = delete;

  // The trees are not owned and must live until Run returns.
  void SetBeforeImage(CNode* tree) { before_ = tree; }
  void SetAfterImage(CNode* tree) { after_ = tree; }
  void SetModule(const std::string& name) { module_ = name; }
  void SetOrigin(const std::string& origin) { origin_ = origin; }

  // An after image is set and the module name is not empty.
  bool IsReady() const { return after_ != nullptr && !module_.empty(); }
  // Runs the head rule once; false with the reason in GetError. Python errors
  // are written to the log and cleared before it returns.
  bool Run();
  // Whether the last successful run changed values of the after image.
  bool IsValueAdded() const { return value_added_; }
  std::string GetError() const { return error_; }

 private:
  // The steps of a run after Glimmet is imported, with the global
  // interpreter lock held; answers the error text, or empty on success.
  std::string RunSteps(PyObject* glimmet);
  void ClearInputs();

  CNode* before_ = nullptr;
  CNode* after_ = nullptr;
  bool value_added_ = false;
  std::string module_;
  std::string error_;
  std::string origin_;
};

}  // namespace nim::protocol

// Paths deeper than the tree's limit are refused with the status word, by
// every entry point, on a thread whose stack is much smaller than a
// process's main stack.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/change_node.h"
#include "protocol/formatter.h"
#include "support/this_process.h"

using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::GWProtocolFormatter;
using nim::protocol::kNodeMaxPathSteps;
using nim::protocol::kNodeStatusBadPath;
using nim::protocol::NODE_LEAF;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NodePosition;

namespace {

constexpr size_t kSmallStack = 256 * 1024;

// Runs fn on a thread of its own with a 256 KiB stack and waits for it.
void OnSmallStack(const std::function<void()>& fn) { ASSERT_TRUE(nim::test::RunOnStackOf(kSmallStack, fn)); }

// `steps` copies of step joined by sep, then tail.
std::string Repeat(const std::string& step, int steps, const std::string& sep, const std::string& tail = "") {
  std::string path;
  path.reserve((step.size() + sep.size()) * static_cast<size_t>(steps) + tail.size());
  for (int i = 0; i < steps; ++i) {
    if (i != 0) path += sep;
    path += step;
  }
  return path + tail;
}

// How a path of n steps is written for one kind of step.
struct Shape {
  const char* name;
  std::function<std::string(int)> path;
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"dotted names", [](int n) { return Repeat("a", n, "."); }},
      // Steps that only white space separates; no "." tells them apart.
      {"names apart by blanks", [](int n) { return Repeat("a", n, " "); }},
      {"array indices", [](int n) { return Repeat("a[1]", n / 2, ".") + (n % 2 ? ".a" : ""); }},
      {"keyed steps", [](int n) { return "a" + Repeat("<k:\"1\">", n - 1, "."); }},
  };
  return shapes;
}

using Access = std::function<void(CNodeList& root, const std::string& path, int* status)>;

struct EntryPoint {
  const char* name;
  Access access;
};

const std::vector<EntryPoint>& EntryPoints() {
  static const std::vector<EntryPoint> points = {
      {"GetValue", [](CNodeList& r, const std::string& p, int* st) { r.GetValue(p, st); }},
      {"GetOldValue", [](CNodeList& r, const std::string& p, int* st) { r.GetOldValue(p, st); }},
      {"GetChildPtr",
       [](CNodeList& r, const std::string& p, int* st) { EXPECT_EQ(r.GetChildPtr(p.c_str(), st), nullptr); }},
      {"SetValue", [](CNodeList& r, const std::string& p, int* st) { r.SetValue(p, "v", st); }},
      {"SetValue with owner",
       [](CNodeList& r, const std::string& p, int* st) { r.SetValue(p.c_str(), "v", &r, st); }},
      {"SetOldValue", [](CNodeList& r, const std::string& p, int* st) { r.SetOldValue(p, "v", st); }},
      {"SetValue of the operation",
       [](CNodeList& r, const std::string& p, int* st) { r.SetValue(p + ".opType", "ADD", st); }},
  };
  return points;
}

// A tree that holds the shape's path to 300 steps, so that getters walk as
// far as the limit before they refuse.
std::unique_ptr<CNodeList> DeepTree(const Shape& shape) {
  auto root = std::make_unique<CNodeList>(nullptr, "root", nullptr, 0);
  CNode* node = root.get();
  // Built in pieces below the limit: each piece is a path of its own.
  for (int built = 0; built < 300 && node != nullptr; built += 100) {
    const std::string piece = shape.path(100);
    int status = 0;
    node->SetValue(piece + ".leaf", "x", &status);
    EXPECT_EQ(status, 0) << shape.name;
    node = node->GetChildPtr(piece.c_str(), &status);
  }
  return root;
}

TEST(PathDepthTest, LongPathsAreRefusedByEveryEntryPointOnASmallStack) {
  OnSmallStack([] {
    for (const Shape& shape : Shapes()) {
      std::unique_ptr<CNodeList> root = DeepTree(shape);
      for (int steps : {257, 10000, 100000}) {
        const std::string path = shape.path(steps);
        for (const EntryPoint& point : EntryPoints()) {
          SCOPED_TRACE(std::string(point.name) + ", " + shape.name + ", " + std::to_string(steps) + " steps");
          int status = 0;
          point.access(*root, path, &status);
          EXPECT_EQ(status, kNodeStatusBadPath);
          // A null status pointer takes the same road.
          point.access(*root, path, nullptr);
          // A refused write makes nothing.
          CNodeList empty(nullptr, "root", nullptr, 0);
          point.access(empty, path, &status);
          EXPECT_EQ(status, kNodeStatusBadPath);
          NodePosition position = 0;
          EXPECT_EQ(empty.Get1stChildPtr(&position), nullptr);
        }
      }
    }
  });
}

TEST(PathDepthTest, PathsUpToTheLimitStillWork) {
  OnSmallStack([] {
    for (const Shape& shape : Shapes()) {
      SCOPED_TRACE(shape.name);
      CNodeList root(nullptr, "root", nullptr, 0);
      const std::string path = shape.path(kNodeMaxPathSteps);
      int status = -5;
      root.SetValue(path, "deep", &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(root.GetValue(path, &status), "deep");
      EXPECT_EQ(status, 0);
      EXPECT_NE(root.GetChildPtr(path.c_str(), &status), nullptr);
    }
    // The operation line of an attribute may come before its value at the
    // deepest step: the list made for it still turns into a leaf.
    CNodeList root(nullptr, "root", nullptr, 0);
    const std::string path = Repeat("a", kNodeMaxPathSteps - 1, ".");
    int status = -5;
    root.SetValue(path + ".opType", "DELETED", &status);
    EXPECT_EQ(status, 0);
    root.SetValue(path, "x", &status);
    EXPECT_EQ(status, 0);
    const CNode* leaf = root.GetChildPtr(path.c_str(), &status);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->GetType(), NODE_LEAF);
    EXPECT_EQ(leaf->GetOpType(), NODE_OP_DELETED);
  });
}

// A keyed name's pairs are set as paths below the instance it makes; a key
// that is itself a long path makes the whole write fail.
TEST(PathDepthTest, KeyedNamesWhosePairsAreTooDeepAreRefused) {
  OnSmallStack([] {
    for (int steps : {257, 10000, 100000}) {
      SCOPED_TRACE(steps);
      CNodeList root(nullptr, "root", nullptr, 0);
      const std::string key = Repeat("k", steps, ".");
      int status = 0;
      root.SetValue("user<" + key + ":\"1\">.cn", "x", &status);
      EXPECT_EQ(status, kNodeStatusBadPath);
      EXPECT_EQ(root.GetChildPtr("user", &status), nullptr);
      // Read as a name of its own, the same list makes no pairs and no crash.
      CNodeList free(nullptr, "<" + key + ":\"1\">", nullptr, 0);
      NodePosition position = 0;
      EXPECT_EQ(free.Get1stChildPtr(&position), nullptr);
    }
  });
}

TEST(PathDepthTest, ChangeTextWithStepsApartByBlanksIsRefusedWhole) {
  OnSmallStack([] {
    for (int steps : {257, 10000, 100000}) {
      std::vector<CNodeList*> trees;
      const std::vector<std::string> lines = {"user.cn=a", "user." + Repeat("a", steps, " ") + "=x"};
      EXPECT_EQ(GWProtocolFormatter::GetFormatter()->GWToProtocol(lines, trees, nullptr), -1) << steps;
      EXPECT_TRUE(trees.empty());
    }
  });
}

}  // namespace

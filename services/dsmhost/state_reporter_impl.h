#pragma once
// The StateReporter object of a DSM: pollers read the state through it.

#include <dsm.hh>

namespace nim::dsmhost {

class DSM_impl;

class StateReporter_impl : public POA_Nim::StateReporter {
 public:
  explicit StateReporter_impl(DSM_impl* dsm) : dsm_(dsm) {}
  // The DSM's state, or null without a DSM.
  Nim::DSMState GetState() override;

 private:
  DSM_impl* dsm_;
};

}  // namespace nim::dsmhost

#pragma once
// One transaction of the router, and what propagation keeps per thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "router/change_values.h"
#include "sync_engine.hh"

namespace nim::lumbra {

struct MasterAsk;

// Created by Router::Notify, owned by the pump's queue until the pump takes
// it, then by the dispatch. Touched by one thread at a time.
struct PropagatorRequest {
  bool dead = false;          // no further maps run, nothing is published
  bool saveOriginal = false;  // a root map exists for the change's type
  bool resultSent = false;    // the outcome went (or is going) to the source
  bool skipSource = true;     // do not publish the original type back to its source
  Nim::ChangeDescriptor cd;
  std::string originalType;
  std::string commitType;
  std::vector<std::string> messages;
  // Its record in the router's journal, 0: none.
  uint64_t journalId = 0;
  // A change read back from the journal: the dispatch takes the present
  // registration of restoredSource (empty: none) as its source.
  bool restored = false;
  std::string restoredSource;
  // The journal holds that a call to a master about it went out (written
  // before the first such call; read back at the start): after a restart
  // the master is told that an earlier try may have made it.
  bool triedMaster = false;
  bool restoredTriedMaster = false;
  // A change its source handed over again (same handover id) after the
  // router took it: only its outcome goes back, nothing is routed.
  bool repeat = false;
  // The change waits for its master's verdict between dispatches (its
  // outcome may have gone to its source already, resultSent, and with it
  // endTrans, endSent).
  std::shared_ptr<MasterAsk> masterAsk;
  bool endSent = false;
};

// A change that propagation produced for publishing.
struct CollectedChange {
  int32_t masterId = -1;
  PropagatorRequest request;  // its messages stay empty
  int32_t depth = 0;

  // The lines of request.cd, parsed: handed over when the change is
  // collected, else parsed on first use. Whoever rewrites the lines calls
  // LinesChanged.
  const ChangeValues& values() const {
    if (!values_) values_ = ChangeValues::Parse(request.cd.valStrings);
    return *values_;
  }
  void SetValues(ChangeValues values) { values_ = std::move(values); }
  void LinesChanged() { values_.reset(); }

 private:
  mutable std::optional<ChangeValues> values_;
};

// Per thread; in practice only the pump thread's is used.
struct TransactionContext {
  bool firstPass = false;
  // This dispatch asked a master, or ran a Python map (which may publish
  // changes of its own): it cannot be made again from the start.
  bool reachedOthers = false;
  std::unique_ptr<CollectedChange> savedOriginal;
};

TransactionContext& CurrentTransactionContext();

// The first value line up to its first point, with *dotted true; the whole
// line when it has no point. Empty with *dotted false without value lines.
std::string FirstLineType(const Nim::ChangeDescriptor& cd, bool* dotted);

// Whether the change carries the end of a full synchronisation: the DSM
// host marks the last object of one read to its end with a value line
// ending ".opTypeX=SYNC_END".
bool EndsFullSynchronisation(const Nim::ChangeDescriptor& cd);
// Whether the change is an object of a synchronisation (its context's
// "_tid" is "-1"), not a change made at its source.
bool IsSynchronisationObject(const Nim::ChangeDescriptor& cd);

}  // namespace nim::lumbra

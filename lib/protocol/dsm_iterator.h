#pragma once
// The host's side of a full synchronisation: reads the driver's objects one
// by one as change-descriptor lines and ends a completed run with the
// end-of-synchronisation line.

#include <string>
#include <vector>

#include "protocol/ds_protocol.h"

namespace nim::protocol {

class DSMProtocol;

// Used by one host thread at a time. It holds a driver iterator: copying
// it would release that iterator twice, so it cannot be copied.
class DSMIterator {
 public:
  // ReadObject's answer when the driver stayed busy: not the end of the data.
  static constexpr int kReadBusy = -1;

  DSMIterator() = default;
  DSMIterator(const DSMIterator&) = delete;
  DSMIterator& operator=(const DSMIterator&) = delete;
  ~DSMIterator() { Release(); }

  // Releases any previous iterator and keeps both (the wrapper is not
  // owned); the last-read result becomes 1. True when an iterator was given.
  bool Init(DSIterator* iterator, DSMProtocol* wrapper);
  bool IsValid() const { return iterator_ != nullptr; }
  // No iterator, or the driver answered 0 to the last read, skip or reset.
  bool IsDone() const { return iterator_ == nullptr || last_result_ == 0; }

  // Appends the next object's lines to out (syncMode: 1 for the first
  // object of a synchronisation, 2 for the others) and answers the driver's
  // result, 0 at the end. When the driver lock cannot be had it warns and
  // answers kReadBusy, and the run is not at its end: read again. Driver
  // exceptions other than one recovered connection error reach the caller.
  int ReadObject(std::vector<std::string>& out, int syncMode);
  // The driver iterator's Skip (with one reconnection), or 0 without one.
  int Skip();
  // The driver iterator's Reset, or 0 without one.
  int Reset();
  // Hands the iterator back to the driver and forgets it and the wrapper.
  void Release();

  // Appends the end-of-synchronisation line of the type, after the header
  // lines when out is empty, and answers 1. A run that was started and not
  // read to its end (a busy driver, a failed read, a stop half-way) gets no
  // end line and the answer 0: the end tells the receivers that every
  // object has been sent, and they act on what was not.
  int FormatEndSync(std::vector<std::string>& out, const std::string& typeName,
                    const std::vector<std::string>& header);

 private:
  DSIterator* iterator_ = nullptr;
  DSMProtocol* wrapper_ = nullptr;
  int last_result_ = 1;
  bool started_ = false;  // Init was given an iterator
};

}  // namespace nim::protocol

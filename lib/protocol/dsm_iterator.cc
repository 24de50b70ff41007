/*
 * Walks a driver's iterator through one full synchronisation and turns each tree it yields into
 * change-descriptor lines. Init takes the iterator over; ReadObject, Skip and Reset drive it and
 * record the driver's last answer, from which FormatEndSync decides whether the end line may go
 * out. With a wrapper, a read runs under its driver lock and gets one reconnection; without one,
 * the driver is called directly and only its exceptions are converted.
 */
#include "protocol/dsm_iterator.h"

#include <exception>
#include <memory>

#include "protocol/dsm_protocol.h"
#include "protocol/formatter.h"
#include "protocol/messenger.h"

namespace nim::protocol {

bool DSMIterator::Init(DSIterator* iterator, DSMProtocol* wrapper) {
  Release();
  iterator_ = iterator;
  wrapper_ = wrapper;
  last_result_ = 1;
  started_ = iterator != nullptr;
  return iterator != nullptr;
}

int DSMIterator::ReadObject(std::vector<std::string>& out, int syncMode) {
  if (iterator_ == nullptr) return 0;
  std::unique_ptr<CNode> tree;
  // A tree a failed try left behind is freed, and never formatted.
  auto read = [&] {
    tree.reset();
    CNode* object = nullptr;
    try {
      const int result = iterator_->ReadObject(object);
      tree.reset(object);
      return result;
    } catch (...) {
      delete object;
      throw;
    }
  };
  int result = 0;
  if (wrapper_ != nullptr) {
    DSMProtocol::DriverLock lock(*wrapper_, wrapper_->LockTimeouts().readObject,
                                 "Driver busy on ReadObject request.");
    // Leaves last_result_ as it was, so a busy driver is not mistaken for the end of the data.
    if (!lock) return kReadBusy;
    result = wrapper_->WithReconnect("ReadObject", read);
  } else {
    result = DSMProtocol::Guarded("ReadObject", read);
  }
  if (result != 0 && tree != nullptr) {
    GWProtocolFormatter::GetFormatter()->ProtocolToGW(tree.get(), out, nullptr, "", "", "", syncMode);
  }
  last_result_ = result;
  return result;
}

int DSMIterator::Skip() {
  if (iterator_ == nullptr) return 0;
  auto skip = [this] { return iterator_->Skip(); };
  last_result_ = wrapper_ != nullptr ? wrapper_->WithReconnect("Skip", skip) : DSMProtocol::Guarded("Skip", skip);
  return last_result_;
}

int DSMIterator::Reset() {
  if (iterator_ == nullptr) return 0;
  last_result_ = DSMProtocol::Guarded("Reset", [this] { return iterator_->Reset(); });
  return last_result_;
}

void DSMIterator::Release() {
  // Both members are cleared before the driver is called, so a second Release, or the destructor
  // after a failed one, finds nothing left to release.
  DSIterator* iterator = iterator_;
  iterator_ = nullptr;
  wrapper_ = nullptr;
  if (iterator == nullptr) return;
  try {
    iterator->Release();
  } catch (const std::exception& e) {
    ConvertMessage(msg::MSG_WARNING, "Driver iterator release failed: %s", e.what());
  } catch (...) {
    ConvertMessage(msg::MSG_WARNING, "Driver iterator release failed.");
  }
}

int DSMIterator::FormatEndSync(std::vector<std::string>& out, const std::string& typeName,
                               const std::vector<std::string>& header) {
  // Reads answering 1, 1, 0 get the end line; 1 followed by an exception leaves 1 and gets none. A
  // null iterator never sets started_, so an empty listing is still ended.
  if (started_ && last_result_ != 0) {
    ConvertMessage(msg::MSG_WARNING, "Synchronization of %s incomplete: end of synchronization not sent.",
                   typeName.c_str());
    return 0;
  }
  if (out.empty()) out.insert(out.end(), header.begin(), header.end());
  out.push_back(typeName + ".opTypeX=SYNC_END");
  return 1;
}

}  // namespace nim::protocol

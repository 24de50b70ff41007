#pragma once
// Passes the processor's status reports to the DSM servant, and lets the
// servant withdraw from them before it goes.

#include <condition_variable>
#include <mutex>

#include "protocol/context.h"

#include "dsmhost/processor.h"

namespace nim::dsmhost {

// sink_mutex_ guards sink_ and reports_in_progress_; it is never held
// while a report runs, so the servant may take its state lock in one.
class StatusRelay {
 public:
  // Given null, no report starts any more and one in progress is waited
  // for.
  void SetStatusSink(ProcessorStatusSink* sink);
  // Dropped when there is no sink.
  void ReportStatus(int code);
  void ReportAccepted(const nim::protocol::CContext& context);
  void ReportHandingOver(nim::protocol::CContext& context, const std::vector<std::string>& lines, bool sync_object);

 private:
  template <typename Report>
  void Relay(const Report& report);

  std::mutex sink_mutex_;
  std::condition_variable reports_done_;
  ProcessorStatusSink* sink_ = nullptr;
  int reports_in_progress_ = 0;
};

}  // namespace nim::dsmhost

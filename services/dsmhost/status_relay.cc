/*
 * Hands each report to the current sink outside the lock and counts it meanwhile, so that
 * withdrawing the sink can wait for the count to reach zero.
 */
#include "dsmhost/status_relay.h"

namespace nim::dsmhost {

void StatusRelay::SetStatusSink(ProcessorStatusSink* sink) {
  std::unique_lock<std::mutex> lock(sink_mutex_);
  sink_ = sink;
  // The wait gives up the lock, so running reports can count themselves out; called from within a
  // report it would never return.
  if (sink == nullptr) reports_done_.wait(lock, [this] { return reports_in_progress_ == 0; });
}

template <typename Report>
void StatusRelay::Relay(const Report& report) {
  ProcessorStatusSink* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (sink_ == nullptr) return;
    sink = sink_;
    ++reports_in_progress_;
  }
  // Counts the report out in a destructor, so that a report that throws does not leave the
  // withdrawal waiting.
  struct Done {
    StatusRelay* self;
    ~Done() {
      {
        std::lock_guard<std::mutex> lock(self->sink_mutex_);
        --self->reports_in_progress_;
      }
      self->reports_done_.notify_all();
    }
  } done{this};
  report(sink);
}

void StatusRelay::ReportStatus(int code) {
  Relay([code](ProcessorStatusSink* sink) { sink->NotifyProtocolStatus(code); });
}

void StatusRelay::ReportAccepted(const nim::protocol::CContext& context) {
  Relay([&context](ProcessorStatusSink* sink) { sink->ChangeAccepted(context); });
}

void StatusRelay::ReportHandingOver(nim::protocol::CContext& context, const std::vector<std::string>& lines,
                                    bool sync_object) {
  Relay([&](ProcessorStatusSink* sink) { sink->HandingOver(context, lines, sync_object); });
}

}  // namespace nim::dsmhost

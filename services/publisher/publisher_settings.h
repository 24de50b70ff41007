#pragma once
// The publishing DSM's two process-wide settings. The DSM servant's
// Initialize writes them from the section "_Root_"; the rendering, the filter
// and the publish queue read them on any thread, so each is an atomic value
// and needs no lock.

#include <atomic>
#include <cstdint>

namespace nim::pastrel {

class PublisherSettings {
 public:
  static constexpr int32_t kDefaultQueueLimit = 50;

  // Bound of each subscriber's pending list ("queueLimit").
  int32_t QueueLimit() const { return queue_limit_.load(std::memory_order_relaxed); }
  void SetQueueLimit(int32_t limit) { queue_limit_.store(limit, std::memory_order_relaxed); }

  // Render changes as the XML change descriptor instead of raw lines
  // ("publishXML").
  bool PublishXML() const { return publish_xml_.load(std::memory_order_relaxed); }
  void SetPublishXML(bool xml) { publish_xml_.store(xml, std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> queue_limit_{kDefaultQueueLimit};
  std::atomic<bool> publish_xml_{false};
};

// The one settings object of the process.
PublisherSettings& Settings();

}  // namespace nim::pastrel

/*
 * Holds the process's settings object, built thread-safely on first use.
 */
#include "publisher/publisher_settings.h"

namespace nim::pastrel {

PublisherSettings& Settings() {
  static PublisherSettings settings;
  return settings;
}

}  // namespace nim::pastrel

/*
 * umask returns the mask it replaces, so the constructor's one call both sets and saves it.
 */
#include "support/file_creation_mask.h"

#include <sys/stat.h>

namespace nim::test {

ScopedFileCreationMask::ScopedFileCreationMask(unsigned mask)
    : previous_(static_cast<unsigned>(::umask(static_cast<mode_t>(mask)))) {}

ScopedFileCreationMask::~ScopedFileCreationMask() { ::umask(static_cast<mode_t>(previous_)); }

}  // namespace nim::test

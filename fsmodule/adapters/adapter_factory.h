#pragma once
// The adapter a load makes for the file-system entry: the newer
// generation's volume object from system version 27.0 on, the older one
// below (the entry decides which and asks this function for it).

#include "fsmodule/volume/build_identity.h"
#include "fsmodule/volume/file_system.h"
#include "platform/time/clock.h"

namespace quarn::fsmodule::adapters {

FileSystem::AdapterFactory adapterFactory(const BuildIdentity& build,
                                          const time::Clock& clock = time::continuousClock());

}  // namespace quarn::fsmodule::adapters

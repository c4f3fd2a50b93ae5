#pragma once
// The mount points the daemon makes in the system root's Volumes folder go
// again when their volume does, so that no name there stays taken: at once
// when the mount failed, and once nothing is mounted on it any more (a
// thread watches the mount table). Only an empty folder is removed. At start-up, entries an earlier run left behind go too:
// empty, unmounted folders of the Volumes folder that a user owns (only the
// daemon gives entries there to users).

#include <filesystem>

namespace quarn::daemon::MountPoints {

// A Volumes entry the daemon made was mounted: it goes with its volume.
void watchMade(const std::filesystem::path& mountPoint);
// A Volumes entry the daemon made for a mount that failed.
void removeMade(const std::filesystem::path& mountPoint);
// At start-up: the entries an earlier run left behind.
void removeLeftOver();

}  // namespace quarn::daemon::MountPoints

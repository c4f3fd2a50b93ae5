/*
 * Gives each stored record a slot number below `maxsize`, which no other record holds until it is
 * freed or evicted.
 */
#include "disk/volume/slot_queue.h"

namespace quarn::disk {

LRUQueue::LRUQueue(std::int32_t maxsize) : unusedQueue_(static_cast<std::size_t>(maxsize)), maxsize_(maxsize) {}

std::int32_t LRUQueue::addQueue(ContentCacheInfo record) {
  std::int32_t slot;
  if (last_ < maxsize_) {
    slot = last_++;
  } else if (auto freed = unusedQueue_.dequeue()) {
    slot = *freed;
  } else {
    slot = *slots_.firstKey();
    // Told before the slot changes hands, so the owner forgets that block.
    auto evicted = *slots_.valueForKey(slot);
    if (pushOut_) pushOut_(evicted);
  }
  slots_.setObject(std::move(record), slot);
  return slot;
}

void LRUQueue::removeQueue(std::int32_t slot) {
  // Freeing a slot twice would queue its number twice, and two records would later be given the
  // same slot.
  if (!slots_.containsForKey(slot)) return;
  unusedQueue_.enqueue(slot);
  slots_.removeObjectForKey(slot);
}

}  // namespace quarn::disk

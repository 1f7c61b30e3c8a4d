#include "DeliveryQueue.h"

#include <algorithm>

namespace tavo::linkemu {
namespace {

// std::push_heap keeps the largest first; this puts the earliest there.
bool later(const DeliveryQueue::Item& a, const DeliveryQueue::Item& b) {
  return a.dueNs != b.dueNs ? a.dueNs > b.dueNs : a.order > b.order;
}

}  // namespace

void DeliveryQueue::push(uint64_t dueNs, int lane, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> buffer;
  if (!pool_.empty()) {
    buffer = std::move(pool_.back());
    pool_.pop_back();
  }
  buffer.assign(bytes.begin(), bytes.end());
  heap_.push_back({dueNs, nextOrder_++, lane, std::move(buffer)});
  std::push_heap(heap_.begin(), heap_.end(), later);
}

DeliveryQueue::Item DeliveryQueue::take() {
  std::pop_heap(heap_.begin(), heap_.end(), later);
  Item item = std::move(heap_.back());
  heap_.pop_back();
  return item;
}

void DeliveryQueue::recycle(std::vector<uint8_t>&& bytes) {
  if (pool_.size() < kPoolLimit) pool_.push_back(std::move(bytes));
}

void DeliveryQueue::clear() {
  heap_.clear();
  pool_.clear();
}

}  // namespace tavo::linkemu

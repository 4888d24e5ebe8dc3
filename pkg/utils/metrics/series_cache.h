// A small cache of resolved metric children for one call site of a request path (one route, one function).
//
// Resolving a child through its vector hashes every label value and takes the vector's shared lock; done
// three times per request it cost more than the rest of the metrics work together. A call site sees only a
// handful of label combinations (its function and path are fixed, the method and status vary little), so
// it keeps the children it resolved and finds them again by comparing those few values.
//
// Entries are stored once and never replaced or removed: lookups are plain atomic loads. The cache holds
// at most kSlots entries; a combination beyond them is resolved through the vector each time, which keeps
// the memory of a call site bounded whatever label values clients send. The slots are allocated by the first
// entry stored: a router has a call site per route, and most routes of a large table never see a request.
//
//   const Entry* e = cache.Find([&](const Entry& e) { return e.method == method; });
//   std::unique_ptr<Entry> made;
//   if (e == nullptr) e = cache.Insert(made = std::make_unique<Entry>(...));
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

namespace quarvel::utils::metrics {

template <typename Entry, size_t kSlots>
class SeriesCache {
 public:
  SeriesCache() = default;
  ~SeriesCache() {
    Slots* slots = slots_.load(std::memory_order_acquire);
    if (slots == nullptr) return;
    for (std::atomic<const Entry*>& slot : *slots) delete slot.load(std::memory_order_acquire);
    delete slots;
  }
  SeriesCache(const SeriesCache&) = delete;
  SeriesCache& operator=(const SeriesCache&) = delete;

  // The first stored entry `match` accepts; null when none does.
  template <typename Match>
  const Entry* Find(const Match& match) const {
    const Slots* slots = slots_.load(std::memory_order_acquire);
    if (slots == nullptr) return nullptr;
    for (const std::atomic<const Entry*>& slot : *slots) {
      const Entry* e = slot.load(std::memory_order_acquire);
      // Slots fill in order: the first empty one ends the stored entries.
      if (e == nullptr) return nullptr;
      if (match(*e)) return e;
    }
    return nullptr;
  }

  // Stores `entry` in a free slot and takes it; when every slot is taken `entry` stays with the caller,
  // who uses it for this one call. Either way the entry to use is returned. Two callers storing the same
  // combination at once both succeed: the children they hold are the same.
  const Entry* Insert(std::unique_ptr<Entry>& entry) const {
    Slots* slots = slots_.load(std::memory_order_acquire);
    if (slots == nullptr) {
      auto made = std::make_unique<Slots>();  // every slot empty
      if (slots_.compare_exchange_strong(slots, made.get(), std::memory_order_acq_rel)) {
        slots = made.release();
      }  // else `slots` is what another caller stored first
    }
    for (std::atomic<const Entry*>& slot : *slots) {
      const Entry* expected = nullptr;
      if (slot.load(std::memory_order_acquire) == nullptr &&
          slot.compare_exchange_strong(expected, entry.get(), std::memory_order_acq_rel)) {
        return entry.release();
      }
    }
    return entry.get();
  }

 private:
  using Slots = std::array<std::atomic<const Entry*>, kSlots>;
  mutable std::atomic<Slots*> slots_{nullptr};
};

}  // namespace quarvel::utils::metrics

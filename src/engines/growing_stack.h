// A stack of choices still to try (selector scans, decision-tree scans)
// that grows as deep as a unit's network nests: the first kInitial entries
// live in the stack itself, deeper ones in a block that doubles when full.
// A choice is never dropped; when the block cannot grow, push says so and
// the walk ends as out of memory.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/memory.h"

namespace korv {

template <typename T, int32_t kInitial>
class GrowingStack {
 public:
  GrowingStack() = default;
  GrowingStack(const GrowingStack&) = delete;
  GrowingStack& operator=(const GrowingStack&) = delete;
  ~GrowingStack() { release(); }

  // False when the stack is full and its block cannot grow.
  bool push(const T& item) {
    if (count_ == capacity_ && !grow()) return false;
    items()[count_++] = item;
    return true;
  }
  void pop() {
    if (count_ > 0) --count_;
  }
  T& top() { return items()[count_ - 1]; }
  int32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Gives back the grown block; the stack is then empty.
  void release() {
    release_memory(grown_);
    grown_ = nullptr;
    capacity_ = kInitial;
    count_ = 0;
  }

 private:
  T* items() { return grown_ != nullptr ? grown_ : local_; }

  bool grow() {
    if (capacity_ > INT32_MAX / 2) return false;
    const int32_t capacity = capacity_ * 2;
    T* bigger = allocate_of<T>(capacity);
    if (bigger == nullptr) return false;
    std::memcpy(static_cast<void*>(bigger), items(), sizeof(T) * static_cast<size_t>(count_));
    release_memory(grown_);
    grown_ = bigger;
    capacity_ = capacity;
    return true;
  }

  T local_[kInitial];  // only the first count_ hold items: nothing to clear when made
  T* grown_ = nullptr;
  int32_t capacity_ = kInitial;
  int32_t count_ = 0;
};

}  // namespace korv

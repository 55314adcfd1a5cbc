// An allocator whose blocks are overwritten before they are given back, for containers that
// hold secrets and may reallocate (a growing buffer leaves its old block behind).
#pragma once

#include <cstddef>
#include <memory>

#include "secret/wipe.hpp"

namespace kartozweb::secret {

template <class T, class Upstream = std::allocator<T>>
class WipingAllocator : public Upstream {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other =
        WipingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
  };

  WipingAllocator() = default;
  explicit WipingAllocator(const Upstream& upstream) noexcept : Upstream(upstream) {}
  template <class U, class OtherUpstream>
  WipingAllocator(const WipingAllocator<U, OtherUpstream>& other) noexcept
      : Upstream(other) {}  // NOLINT

  void deallocate(T* p, std::size_t n) {
    Wipe(p, n * sizeof(T));
    Upstream::deallocate(p, n);
  }
};

template <class T, class A, class U, class B>
bool operator==(const WipingAllocator<T, A>& a, const WipingAllocator<U, B>& b) {
  return static_cast<const A&>(a) == static_cast<const B&>(b);
}

}  // namespace kartozweb::secret

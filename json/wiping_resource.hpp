// Storage for parsed JSON that overwrites every block before it is given back: a parsed
// message holds copies of its strings (a SAM server's batch of commands among them), and the
// parser's own scratch space holds pieces of them while it works.
#pragma once

#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include <cstddef>

namespace kartozweb::json {

class WipingResource final : public boost::json::memory_resource {
 public:
  // Blocks come from `upstream`, or from operator new when it is null.
  explicit WipingResource(boost::json::memory_resource* upstream = nullptr) : upstream_(upstream) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  boost::json::memory_resource* upstream_;
};

// The process's one WipingResource over operator new; it lives as long as the process.
boost::json::storage_ptr WipingStorage();

}  // namespace kartozweb::json

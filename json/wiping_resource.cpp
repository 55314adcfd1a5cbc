#include "json/wiping_resource.hpp"

#include <new>

#include "secret/wipe.hpp"

namespace kartozweb::json {

void* WipingResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (upstream_ != nullptr) return upstream_->allocate(bytes, alignment);
  return ::operator new(bytes, std::align_val_t(alignment));
}

void WipingResource::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  secret::Wipe(p, bytes);
  if (upstream_ != nullptr) return upstream_->deallocate(p, bytes, alignment);
  ::operator delete(p, bytes, std::align_val_t(alignment));
}

boost::json::storage_ptr WipingStorage() {
  // Never destroyed: values made with it may outlive every static.
  static WipingResource* resource = new WipingResource;
  return boost::json::storage_ptr(resource);
}

}  // namespace kartozweb::json

#include "json/wiping_resource.hpp"

#include <new>

#include "secret/wipe.hpp"

namespace kartozweb::json {

// As Boost.JSON's own default resource does: plain operator new for every alignment it
// covers, so that a block goes back the way it was taken even when the alignment named on
// the way back differs (the sanitizers caught one that did).
void* WipingResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (upstream_ != nullptr) return upstream_->allocate(bytes, alignment);
  if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
    return ::operator new(bytes, std::align_val_t(alignment));
  return ::operator new(bytes);
}

void WipingResource::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  secret::Wipe(p, bytes);
  if (upstream_ != nullptr) return upstream_->deallocate(p, bytes, alignment);
  if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
    return ::operator delete(p, std::align_val_t(alignment));
  ::operator delete(p);
}

boost::json::storage_ptr WipingStorage() {
  // Never destroyed: values made with it may outlive every static.
  static WipingResource* resource = new WipingResource;
  return boost::json::storage_ptr(resource);
}

}  // namespace kartozweb::json

#include "secret/wipe.hpp"

#include <string.h>

namespace kartozweb::secret {

void Wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

namespace {

// Spare capacity may hold what an earlier, longer content left there: it is brought into
// the size first, so that every byte is the buffer's own element when it is overwritten.
template <class Buffer>
void WipeWhole(Buffer& buffer) {
  const std::size_t size = buffer.size();
  buffer.resize(buffer.capacity());
  Wipe(buffer.data(), buffer.size() * sizeof(buffer[0]));
  buffer.resize(size);
}

}  // namespace

void Wipe(Bytes& bytes) { WipeWhole(bytes); }
void Wipe(std::string& text) { WipeWhole(text); }

}  // namespace kartozweb::secret

#include "pcsc/context.hpp"

#include <algorithm>

#include "logging/logger.hpp"

namespace kartozweb::pcsc {

Expected<Context> Context::Establish(Api& api) {
  SCARDCONTEXT handle = 0;
  std::error_code ec =
      MakeError(Call::EstablishContext, api.EstablishContext(SCARD_SCOPE_SYSTEM, &handle));
  if (ec) return Fail(ec);
  return Context(api, handle);
}

// The old context moves into `old` and is released at the end of the block; a failure there is
// only logged, by the destructor.
Context& Context::operator=(Context&& other) noexcept {
  if (this != &other) {
    Context old(std::move(*this));
    api_ = std::exchange(other.api_, nullptr);
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

Context::~Context() {
  if (std::error_code ec = Release()) {
    logging::Log("pcsc: failed to release context: ", ec, "; ignoring");
  }
}

Expected<std::vector<std::string>> Context::ListReaders() const {
  if (api_ == nullptr) return Fail(MakeError(Call::ListReaders, SCARD_E_INVALID_HANDLE));
  // A reader attached between asking for the size and fetching the names makes the buffer
  // too small; asking again is the service's documented remedy.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    DWORD size = 0;
    std::error_code sized =
        MakeError(Call::ListReaders, api_->ListReaders(handle_, nullptr, nullptr, &size));
    if (sized) return Fail(sized);
    std::string buffer(size, '\0');
    std::error_code ec =
        MakeError(Call::ListReaders, api_->ListReaders(handle_, nullptr, buffer.data(), &size));
    if (ec == Code::InsufficientBuffer && attempt < kAttempts) continue;
    if (ec) return Fail(ec);
    buffer.resize(std::min<std::size_t>(size, buffer.size()));
    return SplitReaderNames(buffer);
  }
}

std::error_code Context::GetStatusChange(std::span<SCARD_READERSTATE> states, DWORD timeout) const {
  if (api_ == nullptr) return MakeError(Call::GetStatusChange, SCARD_E_INVALID_HANDLE);
  // The library writes event states even on some failures; callers rely on seeing the
  // states of the last successful wait, so it works on a copy.
  std::vector<SCARD_READERSTATE> copy(states.begin(), states.end());
  const LONG rc =
      api_->GetStatusChange(handle_, timeout, copy.data(), static_cast<DWORD>(copy.size()));
  std::error_code ec = MakeError(Call::GetStatusChange, rc);
  if (!ec) std::copy(copy.begin(), copy.end(), states.begin());
  return ec;
}

std::error_code Context::Cancel() const {
  if (api_ == nullptr) return MakeError(Call::Cancel, SCARD_E_INVALID_HANDLE);
  return MakeError(Call::Cancel, api_->Cancel(handle_));
}

std::error_code Context::Release() {
  if (api_ == nullptr) return {};
  // Both members are cleared before the call, so a failed release is not repeated by the
  // destructor.
  Api* api = std::exchange(api_, nullptr);
  return MakeError(Call::ReleaseContext, api->ReleaseContext(std::exchange(handle_, 0)));
}

// For "A\0B\0\0" this takes "A", then "B", then meets the empty name and stops. A last name
// without its NUL is still kept, and an empty input gives no names.
std::vector<std::string> SplitReaderNames(std::string_view multi_string) {
  std::vector<std::string> names;
  while (!multi_string.empty()) {
    std::size_t end = multi_string.find('\0');
    std::string_view name = multi_string.substr(0, end);
    if (name.empty()) break;
    names.emplace_back(name);
    if (end == std::string_view::npos) break;
    multi_string.remove_prefix(end + 1);
  }
  return names;
}

}  // namespace kartozweb::pcsc

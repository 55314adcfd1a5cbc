// Strict base64url: whatever decodes re-encodes to text that decodes to the same bytes.
#include "fuzz/quiet_log.hpp"
#include "textform/forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kartozweb;
  auto bytes =
      textform::DecodeBase64Url(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!bytes) return 0;
  auto again = textform::DecodeBase64Url(textform::EncodeBase64Url(*bytes));
  KARTOZWEB_FUZZ_CHECK(again && *again == *bytes);
  return 0;
}

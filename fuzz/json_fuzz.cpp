// Compact() must keep the meaning of any JSON value: parsing its output gives an equal
// value. The member scanner must find every member the parser saw.
#include <boost/json/serialize.hpp>

#include "fuzz/quiet_log.hpp"
#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kartozweb;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = json::ParseFirst(input);
  if (!parsed) return 0;
  std::string compact = json::Compact(parsed->text);
  auto again = json::ParseWhole(compact);
  KARTOZWEB_FUZZ_CHECK(again.has_value());
  KARTOZWEB_FUZZ_CHECK(json::Compact(again->text) == compact);
  // Compared as text: Boost.JSON reads some zero mantissas with huge exponents ("0e400")
  // as NaN, which equals nothing, itself included. And both sides are parsed the same way:
  // Boost.JSON may round a long number at the very end of its input differently from one
  // followed by more text, so the original value is re-read on its own too.
  if (fuzz::ValidUtf8(parsed->text)) {
    auto original = json::ParseWhole(std::string(parsed->text));
    KARTOZWEB_FUZZ_CHECK(original.has_value());
    KARTOZWEB_FUZZ_CHECK(boost::json::serialize(again->value) ==
                         boost::json::serialize(original->value));
  }
  if (parsed->value.is_object()) {
    auto members = json::ObjectMembers(parsed->text);
    for (const auto& key_value : parsed->value.as_object()) {
      bool found = false;
      for (const auto& m : members) found = found || m.key == std::string_view(key_value.key());
      KARTOZWEB_FUZZ_CHECK(found);
    }
    for (const auto& m : members) {
      (void)json::ReadString(m.text);
      (void)json::ReadInt64(m.text);
      (void)json::ReadUint64(m.text);
      (void)json::ReadBool(m.text);
    }
  }
  if (parsed->value.is_array()) {
    KARTOZWEB_FUZZ_CHECK(json::ArrayElements(parsed->text).size() ==
                         parsed->value.as_array().size());
  }
  return 0;
}

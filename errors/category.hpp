// The error category of a package's fixed error values: a name and a table of value →
// message. Each package defines its category once:
//
//   const std::error_category& ErrorCategory() {
//     static const errors::FixedCategory<Error, 2> category(
//         "proxy", {{{Error::Websocket, "proxy: websocket error"},
//                    {Error::Protocol, "proxy: protocol error"}}});
//     return category;
//   }
//
// Receivers compare std::error_code values, never the texts; the texts are what logs and
// peers see.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace kartozweb::errors {

template <class E>
struct Message {
  E value;
  std::string_view text;
};

template <class E, std::size_t N>
class FixedCategory final : public std::error_category {
 public:
  constexpr FixedCategory(const char* name, std::array<Message<E>, N> messages)
      : name_(name), messages_(messages) {}

  const char* name() const noexcept override { return name_; }

  std::string message(int value) const override {
    for (const Message<E>& m : messages_) {
      if (static_cast<int>(m.value) == value) return std::string(m.text);
    }
    // A value outside the table cannot come from the package; say which one it was.
    return std::string(name_) + ": unknown error " + std::to_string(value);
  }

 private:
  const char* name_;
  std::array<Message<E>, N> messages_;
};

}  // namespace kartozweb::errors

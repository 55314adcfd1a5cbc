// The std::error_code of a package's fixed error value. A package's errors.hpp declares
// its enum, `const std::error_category& ErrorCategory(Error)` (the argument only selects
// the package), pulls this template in with `using errors::make_error_code;` so that
// argument-dependent lookup finds it for the enum, and specialises std::is_error_code_enum.
// Then `ec == Error::X` and `Fail(Error::X)` work without named error_code constants.
#pragma once

#include <system_error>
#include <type_traits>

namespace kartozweb::errors {

template <class E>
  requires std::is_enum_v<E>
std::error_code make_error_code(E e) {
  return {static_cast<int>(e), ErrorCategory(e)};
}

}  // namespace kartozweb::errors

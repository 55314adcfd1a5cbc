#include "notify/sd_bus_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kartozweb::notify {
namespace {

using ::testing::HasSubstr;

// The system's library loads and gives every function a notice calls.
TEST(SdBusLibraryTest, LoadsTheSystemLibraryWithEveryFunction) {
  const auto& library = SdBusLibrary::System();
  ASSERT_TRUE(library) << library.error();
  const SdBusLibrary& sd = **library;
  const void* functions[] = {
      reinterpret_cast<const void*>(sd.open_user),
      reinterpret_cast<const void*>(sd.message_new_method_call),
      reinterpret_cast<const void*>(sd.message_append),
      reinterpret_cast<const void*>(sd.call_async),
      reinterpret_cast<const void*>(sd.process),
      reinterpret_cast<const void*>(sd.wait),
      reinterpret_cast<const void*>(sd.message_is_method_error),
      reinterpret_cast<const void*>(sd.message_get_error),
      reinterpret_cast<const void*>(sd.message_read_strv),
      reinterpret_cast<const void*>(sd.message_ref),
      reinterpret_cast<const void*>(sd.message_unref),
      reinterpret_cast<const void*>(sd.slot_unref),
      reinterpret_cast<const void*>(sd.close_unref),
  };
  for (const void* function : functions) EXPECT_NE(function, nullptr);
  // Kept for the process: a second call gives the same holder, not a second load.
  EXPECT_EQ(SdBusLibrary::System()->get(), &sd);
}

// A library that is not there, and one that is there but lacks the functions: either way
// the error names the library, so the one log line says what to install.
TEST(SdBusLibraryTest, AMissingLibraryOrFunctionIsAnErrorNamingTheLibrary) {
  const auto absent = SdBusLibrary::Load("libkartozweb-absent.so.0");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error(), HasSubstr("libkartozweb-absent.so.0"));

  // libc is always loadable and has no sd-bus.
  const auto without_bus = SdBusLibrary::Load("libc.so.6");
  ASSERT_FALSE(without_bus);
  EXPECT_THAT(without_bus.error(), HasSubstr("libc.so.6"));
  EXPECT_THAT(without_bus.error(), HasSubstr("sd_bus_open_user"));
}

}  // namespace
}  // namespace kartozweb::notify

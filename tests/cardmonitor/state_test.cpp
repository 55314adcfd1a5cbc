#include "cardmonitor/state.hpp"

#include <gtest/gtest.h>

#include "cardmonitor/errors.hpp"

namespace kartozweb::cardmonitor {
namespace {

TEST(CardMonitorState, Names) {
  EXPECT_EQ(String(State::Initial), "Initial");
  EXPECT_EQ(String(State::ReaderDisconnected), "ReaderDisconnected");
  EXPECT_EQ(String(State::NoCard), "NoCard");
  EXPECT_EQ(String(State::Ready), "Ready");
}

TEST(CardMonitorStateDeathTest, AnyOtherValueEndsTheProcess) {
  EXPECT_EXIT(String(static_cast<State>(4)), ::testing::ExitedWithCode(1),
              "cardmonitor: impossible state");
}

TEST(CardMonitorErrors, Messages) {
  EXPECT_EQ(std::error_code(Error::ServiceUnavailable).message(),
            "cardmonitor: smart card service is unavailable");
  EXPECT_EQ(std::error_code(Error::Unknown).message(), "cardmonitor: unknown error");
  EXPECT_NE(std::error_code(Error::ServiceUnavailable), std::error_code(Error::Unknown));
}

}  // namespace
}  // namespace kartozweb::cardmonitor

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "handover/queue.hpp"
#include "handover/select.hpp"

namespace kartozweb::handover {
namespace {

using namespace std::chrono_literals;

TEST(Queue, SendWaitsUntilTheItemIsTaken) {
  Queue<int> q;
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "an unbuffered send must wait for the consumer";
  EXPECT_EQ(q.Receive(), 7);
  producer.join();
  EXPECT_TRUE(sent.load());
}

TEST(Queue, CloseReleasesWaitingSenderAndReceiver) {
  Queue<int> q;
  std::thread producer([&] { EXPECT_FALSE(q.Send(1)); });
  std::this_thread::sleep_for(20ms);
  q.Close();
  producer.join();
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_FALSE(q.Send(2)) << "a closed queue takes nothing";
}

TEST(Queue, TryReceiveTakesOnlyAWaitingItem) {
  Queue<int> q;
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  std::thread producer([&] { q.Send(3); });
  std::optional<int> got;
  while (!(got = q.TryReceive())) std::this_thread::yield();
  EXPECT_EQ(*got, 3);
  producer.join();
}

TEST(Select, ServesOneItemPerCallAndStarvesNone) {
  Queue<int> a;
  Queue<int> b;
  std::vector<char> served;
  Select select;
  select.On(a, [&](int) { served.push_back('a'); }).On(b, [&](int) { served.push_back('b'); });

  // Both producers keep their queue ready all the time.
  std::atomic<bool> stop{false};
  auto produce = [&](Queue<int>& q) {
    while (!stop) q.Send(1);
  };
  std::thread pa(produce, std::ref(a));
  std::thread pb(produce, std::ref(b));
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(select.ServeOne());
  stop = true;
  a.Close();
  b.Close();
  pa.join();
  pb.join();
  auto count_a = std::count(served.begin(), served.end(), 'a');
  EXPECT_EQ(served.size(), 200u);
  EXPECT_GT(count_a, 50);
  EXPECT_LT(count_a, 150);
}

TEST(Select, WaitsForTheFirstReadyQueueAndReportsAllClosed) {
  Queue<int> a;
  Queue<std::string> b;
  std::string got;
  Select select;
  select.On(a, [&](int) { got = "int"; }).On(b, [&](std::string s) { got = s; });
  std::thread producer([&] {
    std::this_thread::sleep_for(30ms);
    b.Send("late");
  });
  EXPECT_TRUE(select.ServeOne());
  EXPECT_EQ(got, "late");
  producer.join();
  a.Close();
  b.Close();
  EXPECT_FALSE(select.ServeOne());
}

}  // namespace
}  // namespace kartozweb::handover

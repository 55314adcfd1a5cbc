#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

TEST(Queue, ReceiveUntilTakesAnItemThatArrivesBeforeTheDeadline) {
  Queue<int> q;
  std::thread producer([&] {
    // Sends only once the receiver is already waiting, so the wait itself must be woken.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(q.Send(5));
  });
  EXPECT_EQ(q.ReceiveUntil(std::chrono::steady_clock::now() + 60s), 5);
  producer.join();
}

TEST(Queue, ReceiveUntilEndsAtTheDeadlineAndLosesNothing) {
  Queue<int> q;
  EXPECT_EQ(q.ReceiveUntil(std::chrono::steady_clock::now() + 30ms), std::nullopt);
  // A sender that came after the deadline is still served by the next receive.
  std::thread producer([&] { EXPECT_TRUE(q.Send(8)); });
  EXPECT_EQ(q.ReceiveUntil(std::chrono::steady_clock::now() + 60s), 8);
  producer.join();
  // A sender already waiting is taken even when the deadline has passed.
  std::thread late([&] { EXPECT_TRUE(q.Send(9)); });
  while (q.WaitingSenders() == 0) std::this_thread::yield();
  EXPECT_EQ(q.ReceiveUntil(std::chrono::steady_clock::now() - 1s), 9);
  late.join();
}

TEST(Queue, CloseReleasesAReceiverWaitingForADeadline) {
  Queue<int> q;
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    q.Close();
  });
  // The deadline is far off: only Close can end this wait before the test times out.
  EXPECT_EQ(q.ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)), std::nullopt);
  closer.join();
}

// An offer is the same hand-over without the wait: the producer is told, once, whether the
// item was taken, on the taker's thread and outside the queue's lock (the callback may use
// the queue again), or that the queue closed first; items leave in arrival order,
// offered or sent.
TEST(Queue, AnOfferIsToldOnceWhetherItsItemWasTaken) {
  Queue<int> q;
  std::vector<std::pair<int, bool>> told;
  auto tell = [&told](int which) {
    return [&told, which](bool taken) { told.emplace_back(which, taken); };
  };
  q.Offer(1, tell(1));
  std::thread sender([&] { EXPECT_TRUE(q.Send(2)); });
  while (q.WaitingSenders() < 2) std::this_thread::yield();
  q.Offer(3, [&](bool taken) {
    told.emplace_back(3, taken);
    q.Offer(4, tell(4));  // from inside the callback: no lock is held
  });
  EXPECT_TRUE(told.empty()) << "nobody has taken anything yet";
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(told, (std::vector<std::pair<int, bool>>{{1, true}}));
  EXPECT_EQ(q.TryReceive(), 2);
  sender.join();
  EXPECT_EQ(q.ReceiveUntil(std::chrono::steady_clock::now() + 60s), 3);
  EXPECT_EQ(told, (std::vector<std::pair<int, bool>>{{1, true}, {3, true}}));
  q.Offer(5, tell(5));
  q.Close();  // 4 and 5 are dropped and told so
  EXPECT_EQ(q.Receive(), std::nullopt);
  q.Offer(6, tell(6));  // a closed queue takes nothing, and says so at once
  EXPECT_EQ(told, (std::vector<std::pair<int, bool>>{
                      {1, true}, {3, true}, {4, false}, {5, false}, {6, false}}));
}

TEST(Select, WakesForAnOfferedItem) {
  Queue<int> a;
  Queue<std::string> b;
  std::string got;
  Select select;
  select.On(a, [&](int) { got = "int"; }).On(b, [&](std::string s) { got = s; });
  std::atomic<bool> taken{false};
  std::thread producer([&] {
    std::this_thread::sleep_for(30ms);  // the select is already waiting
    b.Offer("offered", [&](bool t) { taken = t; });
  });
  EXPECT_TRUE(select.ServeOne());
  producer.join();
  EXPECT_EQ(got, "offered");
  EXPECT_TRUE(taken);
}

TEST(Select, ServesOneItemPerCallAndStarvesNone) {
  Queue<int> a;
  Queue<int> b;
  std::vector<char> served;
  Select select;
  select.On(a, [&](int) { served.push_back('a'); }).On(b, [&](int) { served.push_back('b'); });

  // Three senders wait at each queue, so both stay ready for six passes.
  std::vector<std::thread> producers;
  for (int i = 0; i < 3; ++i) {
    producers.emplace_back([&] { a.Send(1); });
    producers.emplace_back([&] { b.Send(2); });
  }
  while (a.WaitingSenders() < 3 || b.WaitingSenders() < 3) std::this_thread::yield();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(select.ServeOne());
  for (auto& p : producers) p.join();
  // One item per pass, and the queue served last is looked at last the next time.
  EXPECT_EQ(std::string(served.begin(), served.end()), "ababab");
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

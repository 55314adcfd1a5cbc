/*
 * Checks the service context against a fake service: how it is established and released, lists
 * readers and waits for a status change. Failures are scripted one call at a time, and the fake's
 * call counts show how often the service was really asked. One test puts a forwarding layer over
 * the fake to control what a status wait writes. Splitting the name list is tested directly, with
 * no service at all.
 */
#include "pcsc/context.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "tests/pcsc/fake_api.hpp"
#include "tests/pcsc/forwarding_api.hpp"

namespace kartozweb::pcsc {
namespace {

using testing::FakeApi;
using Op = FakeApi::Op;

TEST(PcscContext, EstablishesWithSystemScopeAndPassesFailuresOn) {
  FakeApi api;
  {
    Expected<Context> context = Context::Establish(api);
    ASSERT_TRUE(context);
    EXPECT_EQ(api.Last().scope, static_cast<DWORD>(SCARD_SCOPE_SYSTEM));
  }
  api.Script(Op::Establish, {SCARD_E_NO_SERVICE});
  Expected<Context> failed = Context::Establish(api);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Code::NoService);
  EXPECT_EQ(api.Calls(Op::Release), 1);  // only the first one had anything to release
}

TEST(PcscContext, ReleasedExactlyOnceWhateverTheOwnerDoes) {
  FakeApi api;
  {
    Context a = *Context::Establish(api);
    Context b = std::move(a);
    // Starts empty and takes the handle by move assignment, so a, b and c end their scope with one
    // live handle between them.
    Context c;
    c = std::move(b);
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(c.valid());
  }
  EXPECT_EQ(api.Calls(Op::Release), 1);
  {
    Context d = *Context::Establish(api);
    EXPECT_FALSE(d.Release());
    // The second release reports success without reaching the service, and the destructor adds no
    // call either: the count goes from 1 to 2.
    EXPECT_FALSE(d.Release());
  }
  EXPECT_EQ(api.Calls(Op::Release), 2);
}

TEST(PcscContext, ReleaseFailureOnDestructionIsLogged) {
  logging::Capture log;
  FakeApi api;
  api.Script(Op::Release, {SCARD_E_INVALID_HANDLE});
  { Context context = *Context::Establish(api); }
  EXPECT_TRUE(log.Contains(
      "pcsc: failed to release context: SCardReleaseContext: Invalid handle.; ignoring"))
      << ::testing::PrintToString(log.Messages());
}

TEST(PcscContext, ListsReadersInTheServicesOrder) {
  FakeApi api;
  Context context = *Context::Establish(api);
  Expected<std::vector<std::string>> none = context.ListReaders();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Code::NoReadersAvailable);

  api.SetReaders({"B reader", "A reader"});
  EXPECT_EQ(*context.ListReaders(), (std::vector<std::string>{"B reader", "A reader"}));

  api.Script(Op::List, {SCARD_E_NO_SERVICE});
  EXPECT_EQ(context.ListReaders().error(), Code::NoService);
}

TEST(PcscContext, ListingAsksAgainWhenAReaderArrivesBetweenSizeAndNames) {
  FakeApi api;
  api.SetReaders({"First"});
  api.SetHook(Op::List, [&](int call) {
    // Call 1 gave the size for "First" alone, 5 + 1 + 1 = 7 bytes. The list grows to 38 bytes
    // before call 2 fetches the names, so the fake finds the buffer too small, and size and names
    // are asked for again: 4 calls.
    if (call == 2) api.SetReaders({"First", "Second reader with a long name"});
  });
  Context context = *Context::Establish(api);
  EXPECT_EQ(*context.ListReaders(),
            (std::vector<std::string>{"First", "Second reader with a long name"}));
  EXPECT_EQ(api.Calls(Op::List), 4);
}

// Writes into the records and then fails, as the library does on some paths.
class ScribblingApi final : public testing::ForwardingApi {
 public:
  using ForwardingApi::ForwardingApi;
  LONG GetStatusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATE* states, DWORD count) override {
    for (DWORD i = 0; i < count; ++i) states[i].dwEventState = 0xDEAD;
    return result;
  }
  LONG result = SCARD_E_UNKNOWN_READER;
};

TEST(PcscContext, StatusWaitCopiesEventStatesBackOnlyOnSuccess) {
  FakeApi fake;
  ScribblingApi api(fake);
  Context context = *Context::Establish(api);
  SCARD_READERSTATE state{};
  state.szReader = "R";
  state.dwEventState = SCARD_STATE_EMPTY;
  EXPECT_EQ(context.GetStatusChange({&state, 1}), Code::UnknownReader);
  // Still the value set above: the 0xDEAD written by the failed call did not reach the caller's
  // record.
  EXPECT_EQ(state.dwEventState, static_cast<DWORD>(SCARD_STATE_EMPTY));
  api.result = SCARD_S_SUCCESS;
  EXPECT_FALSE(context.GetStatusChange({&state, 1}));
  EXPECT_EQ(state.dwEventState, 0xDEADu);
}

TEST(PcscContext, StatusWaitHasNoTimeoutUnlessGivenOne) {
  FakeApi api;
  api.SetReaders({"R"});
  Context context = *Context::Establish(api);
  SCARD_READERSTATE state{};
  state.szReader = "R";
  // This does not block: the current state is zero, the fake reports an empty reader, and the
  // difference ends the wait at once.
  EXPECT_FALSE(context.GetStatusChange({&state, 1}));
  EXPECT_EQ(api.Last().timeout, static_cast<DWORD>(INFINITE));
  EXPECT_EQ(api.Last().wait_names, std::vector<std::string>{"R"});
}

TEST(PcscContext, SplitsTheServicesNameList) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the nulls inside the literal, where a plain C string would end at the
  // first one.
  EXPECT_EQ(SplitReaderNames("A\0B b\0\0"sv), (std::vector<std::string>{"A", "B b"}));
  // The closing empty name may be missing, and a list holding nothing else gives no names.
  EXPECT_EQ(SplitReaderNames("A\0"sv), std::vector<std::string>{"A"});
  EXPECT_EQ(SplitReaderNames("\0"sv), std::vector<std::string>{});
  EXPECT_EQ(SplitReaderNames(""sv), std::vector<std::string>{});
}

}  // namespace
}  // namespace kartozweb::pcsc

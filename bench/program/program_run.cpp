/*
 * Scripts the relay's side of one program run and, once the run is over, judges it from the
 * child's exit and the messages the relay peer recorded.
 */
#include "bench/program/program_run.hpp"

#include <vector>

#include "tests/support/messages.hpp"

namespace kartozweb::bench {

testing::WsScript ProgramRelayScript(const std::string& endpoint,
                                     const std::optional<std::string>& go_ahead) {
  testing::WsScript relay;
  relay.Recv().SendText(testing::wire::RelayState("CONNECTED")).RecvUntil("READY");
  if (go_ahead) relay.WaitFile(*go_ahead, 30);
  // The id 7 sent here is the one the next step looks for in the answer, so the two must change
  // together.
  relay.SendText(testing::wire::EndpointRequest(7, endpoint))
      .RecvUntil(R"("id":7)", 300)
      .SendText(testing::wire::RelayState("DISCONNECTED"))
      .WaitClose();
  return relay;
}

std::string ProgramRunFailure(const std::optional<Exit>& exit, const testing::WsPeer& relay,
                              const ChildSetting& setting) {
  bool told = false;
  for (const testing::WsRecord& m : relay.Messages())
    told = told || m.data.find(R"("finish_status":"SUCCESS")") != std::string::npos;
  // A missing exit counts as a failure and is reported as -1.
  if (exit && exit->status == 0 && told) return {};
  return "program run: exit " + std::to_string(exit ? exit->status : -1) + ", page told SUCCESS " +
         std::to_string(told) + "\n" + setting.Log();
}

}  // namespace kartozweb::bench

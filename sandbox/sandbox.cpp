/*
 * Turns a policy into kernel restrictions and reports in two lists what is in force and what is
 * missing. Confine goes through the process flags, Landlock and seccomp in that order, and each
 * adds its phrases to one shared Outcome. A failure is recorded and the next stage still runs, so
 * only the missing list tells a partial sandbox from a full one. Without apply, the ruleset and
 * the filter are built but not laid on the process.
 */
#include "sandbox/sandbox.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "sandbox/landlock_ruleset.hpp"
#include "sandbox/process_flags.hpp"
#include "sandbox/seccomp_filter.hpp"

namespace kartozweb::sandbox {
namespace {

namespace ll = landlock;

// kExecute is handled from ABI 1 on but is in none of these three sets, so no rule lets a program
// be run.
constexpr std::uint64_t kRead = ll::kReadFile | ll::kReadDir;
// kRefer is left out too: a file can be renamed within its directory but not moved to another.
constexpr std::uint64_t kWrite =
    kRead | ll::kWriteFile | ll::kMakeReg | ll::kRemoveFile | ll::kTruncate;
constexpr std::uint64_t kDevice = ll::kReadFile | ll::kWriteFile;

std::string Text(const std::error_code& ec) { return ec.message(); }

void Step(Outcome& out, const char* what, const std::error_code& ec) {
  if (ec) {
    out.missing.push_back(std::string(what) + ": " + Text(ec));
  } else {
    out.in_force.emplace_back(what);
  }
}

void ApplySeccomp(Outcome& out, bool apply) {
  if (auto reason = SeccompUnavailableReason(); !reason.empty()) {
    out.missing.push_back("seccomp: " + reason);
    return;
  }
  auto filter = SeccompFilter::Create();
  // The first error stays in ec and stops all later steps, so a filter that failed to be created
  // is not dereferenced and a half-filled one is not loaded.
  std::error_code ec = filter ? std::error_code() : filter.error();
  for (const RefusedCall& call : RefusedCalls()) {
    if (!kRefusesPtrace && std::string_view(call.name) == "ptrace") continue;
    if (!ec) ec = filter->Refuse(call.name, call.error);
  }
  for (const RefusedArgument& a : RefusedArguments()) {
    if (ec) break;
    ec = a.equal ? filter->RefuseWhenEqual32(a.name, a.arg, a.bits, a.error)
                 : filter->RefuseWhenBitsSet(a.name, a.arg, a.bits, a.error);
  }
  // Loading comes after every rule is in; without apply, a rule that cannot be added is still
  // reported.
  if (!ec && apply) ec = filter->Load();
  if (ec) {
    out.missing.push_back("seccomp: " + Text(ec));
    return;
  }
  out.in_force.push_back("seccomp (" + std::to_string(filter->rules()) +
                         " calls refused, namespace flags of clone, terminal input injection" +
                         (kRefusesPtrace ? ")" : "; ptrace kept for LeakSanitizer)"));
}

// Rules for every place; a place that does not exist on this machine needs none.
void AddRules(LandlockRuleset& ruleset, const std::vector<std::string>& places,
              std::uint64_t access, int& rules, Outcome& out) {
  for (const std::string& place : places) {
    const std::error_code ec = ruleset.AllowBeneath(place, access);
    // An empty path, which the policy gets as the directory of a bare file name, ends here as
    // well, since opening it gives ENOENT.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) continue;
    if (ec) {
      // The place stays closed to the program, while the remaining ones still get their rules.
      out.missing.push_back("Landlock rule for " + place + ": " + Text(ec));
      continue;
    }
    ++rules;
  }
}

void NameMissingFeatures(int abi, int threads, Outcome& out) {
  if (abi < 3) out.missing.emplace_back("refusing truncation (Landlock ABI 3)");
  if (!ll::HasNetRules(abi)) out.missing.emplace_back("refusing TCP bind (Landlock ABI 4)");
  if (abi < 5) out.missing.emplace_back("refusing device ioctl (Landlock ABI 5)");
  if (!ll::HasScopes(abi))
    out.missing.emplace_back("scoping signals and abstract sockets (Landlock ABI 6)");
  if (!ll::HasThreadSync(abi) && threads > 1) {
    // The calling thread is confined in any case: with 3 threads at ABI 7, the 2 others are
    // reported.
    out.missing.push_back("Landlock on the " + std::to_string(threads - 1) +
                          " thread(s) started before (Landlock ABI 8)");
  }
}

void ApplyLandlock(const Policy& policy, const Options& options, Outcome& out) {
  const int kernel_abi = ll::KernelAbi();
  out.landlock_abi = kernel_abi;
  if (kernel_abi < 0) {
    // KernelAbi returns a negative errno, so the sign is turned back for the message.
    out.missing.push_back("Landlock: " + Text({-kernel_abi, std::generic_category()}));
    return;
  }
  if (kernel_abi == 0) {
    out.missing.emplace_back("Landlock: the kernel has none or it is turned off");
    return;
  }
  // A kernel at ABI 6 with a cap of 3 is used at 3; a cap of 0 leaves Landlock out.
  const int abi = std::min({kernel_abi, options.abi_cap, ll::kNewestKnownAbi});
  if (abi < 1) {
    out.missing.emplace_back("Landlock: not used");
    return;
  }
  // Fields left at zero shorten the structure Create passes: 8 bytes at ABI 3, 16 at ABI 4, 24
  // from ABI 6. No rule grants a port, so a TCP right handled here is refused for all ports.
  LandlockRuleset::Handled handled;
  handled.fs = ll::HandledFs(abi);
  if (ll::HasNetRules(abi))
    handled.net = ll::kBindTcp | (policy.refuse_tcp_connect ? ll::kConnectTcp : 0);
  if (ll::HasScopes(abi)) {
    handled.scoped =
        ll::kScopeSignal | (policy.scope_abstract_sockets ? ll::kScopeAbstractUnixSocket : 0);
  }
  auto ruleset = LandlockRuleset::Create(handled);
  if (!ruleset) {
    out.missing.push_back("Landlock: " + Text(ruleset.error()));
    return;
  }
  int reads = 0, writes = 0, devices = 0;
  AddRules(*ruleset, policy.read, kRead, reads, out);
  AddRules(*ruleset, policy.write, kWrite, writes, out);
  AddRules(*ruleset, policy.devices, kDevice, devices, out);
  // Counted before the restriction, so the result does not depend on the policy leaving /proc
  // readable.
  const int threads = ThreadCount();
  if (options.apply) {
    // The all-threads flag is asked for only from ABI 8 on, as older kernels refuse flags they do
    // not know.
    if (auto ec = ruleset->RestrictSelf(ll::HasThreadSync(abi))) {
      out.missing.push_back("Landlock: " + Text(ec));
      return;
    }
  }
  std::string line = "Landlock ABI " + std::to_string(kernel_abi);
  if (abi != kernel_abi) line += " used as ABI " + std::to_string(abi);
  line += " (reads " + std::to_string(reads) + " places, writes " + std::to_string(writes) +
          ", executes nothing";
  if (ll::HasNetRules(abi))
    line += policy.refuse_tcp_connect ? ", no TCP bind or connect" : ", no TCP bind";
  if (ll::HasScopes(abi)) {
    line += policy.scope_abstract_sockets ? ", signals and abstract sockets scoped"
                                          : ", signals scoped";
  }
  if (ll::HasThreadSync(abi)) line += ", all threads";
  out.in_force.push_back(line + ")");
  NameMissingFeatures(abi, threads, out);
}

std::string Joined(const std::vector<std::string>& parts, const char* separator) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

}  // namespace

// Call it once start-up has opened what the policy will not allow later: an applied Landlock
// domain or seccomp filter cannot be lifted again.
Outcome Confine(const Policy& policy, const Options& options) {
  Outcome out;
  // No new privileges first: Landlock and seccomp require it of an unprivileged process.
  if (options.apply) {
    Step(out, "no new privileges", SetNoNewPrivileges());
    Step(out, "not dumpable", SetNotDumpable());
  } else {
    // A run without apply names the flags an applying run would set, and changes nothing.
    out.in_force.emplace_back("no new privileges");
    out.in_force.emplace_back("not dumpable");
  }
  ApplyLandlock(policy, options, out);
  ApplySeccomp(out, options.apply);
  return out;
}

Outcome ConfineHelper(const std::string& config_dir, const std::string& data_dir) {
  return Confine(HelperPolicy(config_dir, data_dir));
}

Outcome ConfineRelay(const std::string& config_file, const std::vector<std::string>& files) {
  return Confine(RelayPolicy(config_file, files));
}

std::string InForceLine(const Outcome& outcome) {
  return "Sandbox in force: " +
         (outcome.in_force.empty() ? std::string("nothing") : Joined(outcome.in_force, ", "));
}

std::string MissingLine(const Outcome& outcome) {
  // An empty string means there is nothing to report.
  if (outcome.missing.empty()) return {};
  return "Sandbox not in force: " + Joined(outcome.missing, "; ");
}

}  // namespace kartozweb::sandbox

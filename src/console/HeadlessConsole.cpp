#include "console/HeadlessConsole.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "console/ConsoleModel.h"
#include "console/RequestExport.h"
#include "console/StopSignalSet.h"
#include "console/TerminalText.h"
#include "support/CwFileDescriptor.h"
#include "support/CwFormat.h"
#include "support/CwGlobal.h"

namespace cw {

namespace {

constexpr std::int32_t LogBatchMs = 10;

// A descriptor the front-end cannot run without.
TCwFileDescriptor Required(int fd) {
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  return TCwFileDescriptor(fd);
}

bool ApplyOptions(const ServeOptions& options, ConsoleModel& model, std::FILE* err) {
  const AppliedOptions applied = ApplyServeOptions(options, model.Settings());
  for (const auto& warning : applied.Warnings)
    std::fprintf(err, "corvane-serve: %s\n", warning.c_str());
  if (applied.Error.empty()) return true;
  std::fprintf(err, "corvane-serve: %s\n", applied.Error.c_str());
  return false;
}

void PrintDrained(ConsoleModel& model, std::FILE* out) {
  const ConsoleLog::DrainResult drained = model.Log().Drain();
  for (const auto& line : drained.NewLines) {
    const std::string printable = EscapeForTerminal(line) + "\n";
    std::fwrite(printable.data(), 1, printable.size(), out);
  }
  std::fflush(out);
}

// Where to open the server, after the listening line; printed whether the
// log is on or not.
void PrintAddresses(const ServerAddresses& addresses, std::FILE* out) {
  std::fprintf(out, "Open %s in a browser.\n", addresses.Local.c_str());
  for (const std::string& address : addresses.Network)
    std::fprintf(out, "On the network: %s\n", address.c_str());
  for (const std::string& address : addresses.Install)
    std::fprintf(out, "On the network: %s (to trust the certificate on a phone first)\n",
                 address.c_str());
  std::fflush(out);
}

// The requests the stopped server answered, as HAR.
bool WriteHar(ConsoleModel& model, const std::string& file, std::FILE* err) {
  const std::string text = HarText(model.Capture().RecordsAfter(0));
  std::FILE* har = std::fopen(file.c_str(), "wb");
  const bool written =
      har != nullptr && std::fwrite(text.data(), 1, text.size(), har) == text.size();
  const bool closed = har != nullptr && std::fclose(har) == 0;
  if (written && closed) return true;
  std::fprintf(err, "corvane-serve: cannot write %s: %s\n", EscapeForTerminal(file).c_str(),
               std::strerror(errno));
  return false;
}

}  // namespace

int RunHeadless(const ServeOptions& options, std::FILE* out, std::FILE* err) {
  RegisterMainThread();
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals reach only the signal descriptor read below.
  const sigset_t stopSignals = BlockStopSignals();
  const TCwFileDescriptor signals = Required(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
  const TCwFileDescriptor wakeUps = Required(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  ConsoleModel model;
  if (!ApplyOptions(options, model, err)) return ExitUsage;
  model.Log().SetWakeUp([fd = wakeUps.Get()] {
    const std::uint64_t one = 1;
    // Never blocks; a full counter already means "drain".
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  });
  // Lets whoever reads the output know that a page's stream is open before
  // changing a file that page should see.
  model.SetLivePagesWakeUp([&model] {
    model.LogLine(
        FormatText("Live reload streams open: %d", {static_cast<std::int64_t>(model.LivePages())}));
  });

  model.SetCapturing(!options.HarFile.empty());
  model.ToggleServer();
  PrintDrained(model, out);
  if (!model.Activated()) {
    std::fprintf(err, "corvane-serve: %s\n", EscapeForTerminal(model.StartFailure()).c_str());
    return ExitStartFailed;
  }
  PrintAddresses(model.Addresses(), out);

  pollfd waits[2] = {{signals.Get(), POLLIN, 0}, {wakeUps.Get(), POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (waits[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t read = ::read(wakeUps.Get(), &count, sizeof count);
      PrintDrained(model, out);
      // Under load every request posts lines. Printing them in batches, at
      // most LogBatchMs apart, spares a wake-up of this thread and a write
      // for each request: lines posted meanwhile find the queue non-empty
      // and wake nobody.
      SleepMs(LogBatchMs);
    }
    if (waits[0].revents & POLLIN) {
      signalfd_siginfo info{};
      [[maybe_unused]] const ssize_t read = ::read(signals.Get(), &info, sizeof info);
      model.CloseQuery();
      PrintDrained(model, out);
      if (!options.HarFile.empty() && !WriteHar(model, options.HarFile, err))
        return ExitHarUnwritten;
      return ExitStopped;
    }
  }
}

int ServeMain(int argc, char** argv) {
  return RunProgram(argc, argv, ServeFrontEnd::Headless, [](const ServeOptions& options) {
    return RunHeadless(options, stdout, stderr);
  });
}

}  // namespace cw

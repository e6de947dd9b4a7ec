// The headless front-end started as a process, as scripts and CI start it.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/Command.h"
#include "common/DevCertificate.h"
#include "common/FileText.h"
#include "common/LoopbackClient.h"
#include "common/TempFolder.h"
#include "console/ConsoleTestSupport.h"
#include "console/ExecutableFolder.h"
#include "socket/CwLocalAddresses.h"

extern char** environ;

namespace cw {
namespace {

using test::ExchangeOnce;
using test::ListeningPortOf;
using test::MakeRequest;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// corvane-serve with its standard output and error on pipes. Killed and
// reaped by the destructor if a test leaves it running.
class ServeProcess {
 public:
  explicit ServeProcess(const std::vector<std::string>& arguments) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const std::string program = ExecutableFolder() + "corvane-serve";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // The next line of standard output; none at its end.
  std::optional<std::string> ReadLine() {
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      if (!ReadMore(out_, pending_)) return std::nullopt;
    }
  }
  // Lines up to and including the first that matches; all that came when
  // none did.
  std::vector<std::string> ReadUntil(const std::function<bool(const std::string&)>& awaited) {
    std::vector<std::string> lines;
    while (auto line = ReadLine()) {
      lines.push_back(*line);
      if (awaited(*line)) return lines;
    }
    ADD_FAILURE() << "output ended before the awaited line";
    return lines;
  }
  std::int32_t ReadListeningPort() {
    const auto lines =
        ReadUntil([](const std::string& line) { return ListeningPortOf(line) != 0; });
    return lines.empty() ? 0 : ListeningPortOf(lines.back());
  }

  void Signal(int number) { ::kill(pid_, number); }
  pid_t Pid() const { return pid_; }

  struct Ended {
    int status = -1;
    std::vector<std::string> lines;
    std::string errors;
  };
  // The rest of the output, then the exit status.
  Ended WaitForExit() {
    Ended ended;
    while (auto line = ReadLine()) ended.lines.push_back(*line);
    while (ReadMore(err_, ended.errors)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ended;
  }

 private:
  // False at the end of the stream; a long limit keeps a hung program from
  // hanging the test.
  static bool ReadMore(int fd, std::string& into) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 30000) <= 0) return false;
    char block[4096];
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n <= 0) return false;
    into.append(block, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
};

using test::FileText;

bool LoggedOut(const std::string& line) {
  return line == "User logged out";
}

TEST(CorvaneServeTest, ServesTheSampleSiteAndStopsOnSigterm) {
  ServeProcess serve({"--port", "0", "--bind", "127.0.0.1"});
  const std::int32_t port = serve.ReadListeningPort();
  ASSERT_NE(port, 0);
  // Where a browser opens it, right after the listening line; a loopback
  // binding has no network addresses to print.
  EXPECT_EQ(serve.ReadLine(), "Open http://localhost:" + std::to_string(port) + "/ in a browser.");

  const auto page = ExchangeOnce(port, MakeRequest("GET", "/"));
  EXPECT_EQ(page.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(page.Body(), FileText(ExecutableFolder() + "Web/index.html"));
  const auto served = serve.ReadUntil(LoggedOut);
  ASSERT_EQ(served.size(), 4u);
  EXPECT_EQ(served[0], "User logged in");
  EXPECT_EQ(served[2], "Serving file " + ExecutableFolder() + "Web/index.html (" +
                           std::to_string(page.Body().size()) + " bytes / " +
                           std::to_string(page.Body().size()) +
                           " bytes sent) to 127.0.0.1:" + std::to_string(page.LocalPort));

  // A path with an escape sequence is printed escaped, not executed.
  const auto hostile = ExchangeOnce(port, "GET /\x1b]0;owned\x07 HTTP/1.0\r\n\r\n");
  const auto lines = serve.ReadUntil(LoggedOut);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Command GET /\\x1b]0;owned\\x07 received from 127.0.0.1:" +
                          std::to_string(hostile.LocalPort));

  serve.Signal(SIGTERM);
  const auto ended = serve.WaitForExit();
  EXPECT_EQ(ended.status, 0);
  ASSERT_FALSE(ended.lines.empty());
  EXPECT_EQ(ended.lines.back(), "Stop listening.");
  EXPECT_EQ(ended.errors, "");
}

// A server on every address prints the machine's network addresses after
// the local one, one line each, so that another device can be pointed at it.
TEST(CorvaneServeTest, PrintsTheNetworkAddressesOfAServerOnEveryAddress) {
  ServeProcess serve({"--port", "0"});
  const std::string prefix = "Listening for HTTP connections on 0.0.0.0:";
  const auto lines =
      serve.ReadUntil([&](const std::string& line) { return line.starts_with(prefix); });
  ASSERT_FALSE(lines.empty());
  const std::string port =
      lines.back().substr(prefix.size(), lines.back().size() - prefix.size() - 1);
  const std::string suffix = ":" + port + "/";
  EXPECT_EQ(serve.ReadLine(), "Open http://localhost" + suffix + " in a browser.");
  for (const std::string& address : LocalNetworkAddresses())
    EXPECT_EQ(serve.ReadLine(), "On the network: http://" + address + suffix);
  serve.Signal(SIGTERM);
  const auto ended = serve.WaitForExit();
  EXPECT_EQ(ended.status, 0);
  ASSERT_FALSE(ended.lines.empty());
  EXPECT_EQ(ended.lines.back(), "Stop listening.");
  EXPECT_EQ(ended.lines.size(), 1u);
}

TEST(CorvaneServeTest, BothStopSignalsCloseLikeTheWindow) {
  for (const int number : {SIGINT, SIGTERM}) {
    ServeProcess serve({"--port", "0", "--bind", "127.0.0.1", "--sessions"});
    const std::int32_t port = serve.ReadListeningPort();
    ASSERT_NE(port, 0) << number;
    ExchangeOnce(port, MakeRequest("GET", "/"));
    serve.ReadUntil(LoggedOut);
    serve.Signal(number);
    const auto ended = serve.WaitForExit();
    EXPECT_EQ(ended.status, 0) << number;
    // The live session ends with the stop, before the last line.
    ASSERT_EQ(ended.lines.size(), 3u) << number;
    EXPECT_THAT(ended.lines[0], HasSubstr("Ending session")) << number;
    EXPECT_EQ(ended.lines[2], "Stop listening.") << number;
  }
}

// The log is still off at a first start, yet the reason must reach the
// operator.
TEST(CorvaneServeTest, FailedStartExitsNonZeroWithTheReason) {
  test::BusyPort busy;
  test::TempFolder tree;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string reason;
  } cases[] = {
      {"busy port",
       {"--port", std::to_string(busy.Port()), "--bind", "127.0.0.1"},
       "corvane-serve: Exception ECwCouldNotBindSocket in Activate. Error is: \"Could not bind "
       "socket. Address and port are already in use.\".\n"},
      {"missing web root",
       {"--port", "0", "--bind", "127.0.0.1", "--root", tree.Path("Missing")},
       "corvane-serve: Web root folder (" + tree.Path("Missing") + ") not found.\n"},
      {"port out of range",
       {"--port", "65616", "--bind", "127.0.0.1"},
       "corvane-serve: Port 65616 is out of range (1-65535).\n"},
  };
  for (const auto& c : cases) {
    ServeProcess serve(c.arguments);
    const auto ended = serve.WaitForExit();
    EXPECT_EQ(ended.status, 1) << c.name;
    EXPECT_EQ(ended.errors, c.reason) << c.name;
  }
}

TEST(CorvaneServeTest, CredentialsComeFromAFile) {
  test::TempFolder tree;
  tree.Write("creds", "user\r\npass\n");
  ServeProcess serve(
      {"--port", "0", "--bind", "127.0.0.1", "--auth", "--credentials-file", tree.Path("creds")});
  const std::int32_t port = serve.ReadListeningPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(ExchangeOnce(port, MakeRequest("GET", "/")).StatusLine(), "HTTP/1.1 401 Unauthorized");
  // "user:pass" in Base64.
  EXPECT_EQ(ExchangeOnce(port, MakeRequest("GET", "/", "Authorization: Basic dXNlcjpwYXNz\r\n"))
                .StatusLine(),
            "HTTP/1.1 200 OK");
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.WaitForExit().status, 0);
}

TEST(CorvaneServeTest, NoLogPrintsNothingButStillGivesTheReason) {
  test::TempFolder tree;
  ServeProcess serve({"--no-log", "--port", "0", "--root", tree.Path("Missing")});
  const auto ended = serve.WaitForExit();
  EXPECT_EQ(ended.status, 1);
  EXPECT_THAT(ended.lines, IsEmpty());
  EXPECT_THAT(ended.errors, HasSubstr("Web root folder ("));
}

bool MapsTlsLibrary(pid_t pid) {
  return FileText("/proc/" + std::to_string(pid) + "/maps").find("libssl") != std::string::npos;
}

// --ssl serves HTTPS with an encrypted key. The program is not linked with
// OpenSSL: a start with --ssl loads the library to read the files (and say
// at once when they cannot be used), a plain start never does, so a machine
// without it still serves plain HTTP. The pass phrase shows in no output.
TEST(CorvaneServeTest, SslServesHttpsLoadingOpenSslOnlyForATlsStart) {
  const std::string phrase = "serve pass phrase";
  const test::DevCertificate certs(phrase);
  test::TempFolder tree;
  const std::string passFile = tree.Write("pass", phrase + "\n");
  ServeProcess serve({"--ssl", "--port", "0", "--bind", "127.0.0.1", "--cert-folder",
                      certs.Folder(), "--key-pass-file", passFile});
  const std::int32_t port = serve.ReadListeningPort();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(MapsTlsLibrary(serve.Pid()));
  {
    ServeProcess plain({"--port", "0", "--bind", "127.0.0.1"});
    ASSERT_NE(plain.ReadListeningPort(), 0);
    EXPECT_FALSE(MapsTlsLibrary(plain.Pid()));
  }

  const std::string where = "localhost:" + std::to_string(port);
  const test::CommandResult page =
      test::RunCommand("curl -sS --max-time 60 --cacert '" + certs.CaFile() + "' --resolve " +
                       where + ":127.0.0.1 https://" + where + "/ 2>&1");
  EXPECT_EQ(page.ExitCode, 0) << page.Output;
  EXPECT_EQ(page.Output, FileText(ExecutableFolder() + "Web/index.html"));
  const auto served = serve.ReadUntil(LoggedOut);
  EXPECT_THAT(served, Contains("SSL status: \"SSL negotiation finished successfully\""));
  EXPECT_TRUE(MapsTlsLibrary(serve.Pid()));

  serve.Signal(SIGTERM);
  const auto ended = serve.WaitForExit();
  EXPECT_EQ(ended.status, 0) << ended.errors;
  EXPECT_THAT(ended.errors, Not(HasSubstr(phrase)));
  for (const auto& line : served) EXPECT_THAT(line, Not(HasSubstr(phrase)));
  for (const auto& line : ended.lines) EXPECT_THAT(line, Not(HasSubstr(phrase)));
}

TEST(CorvaneServeTest, UnusableCommandLineExitsWithUsage) {
  ServeProcess serve({"--port", "http"});
  const auto ended = serve.WaitForExit();
  EXPECT_EQ(ended.status, 2);
  EXPECT_THAT(ended.errors, HasSubstr("--port needs a number"));
  EXPECT_THAT(ended.lines, IsEmpty());
}

}  // namespace
}  // namespace cw

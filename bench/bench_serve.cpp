// Whole-request cost over loopback: a client connects, sends one GET, reads
// the response until the server closes. Measures the engine as a browser
// sees it (accept, peer thread, parsing, header send, file streaming, the
// draining close), for a small page and for a 4 MiB file.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "http/CwHTTPServer.h"

namespace {

namespace fs = std::filesystem;

class ServedFolder {
 public:
  // The process id in the folder name keeps two runs at the same time from sharing one folder.
  ServedFolder() : root_(fs::temp_directory_path() / ("cw-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(root_);
    Write("small.html", std::string(2048, 'x'));
    Write("large.bin", std::string(4 * 1024 * 1024, 'y'));
    server_.OnCommandGet = [this](cw::TCwPeerThread& thread, cw::TCwHTTPRequestInfo& request,
                                  cw::TCwHTTPResponseInfo& response) {
      // substr(1) drops the leading slash, so "/small.html" becomes root_/small.html; with the
      // slash kept, the path would count as absolute and operator/ would replace root_ instead of
      // appending to it.
      server_.SendFileResponse(thread, response, (root_ / request.RequestPath().substr(1)).string());
    };
    cw::TCwSocketHandle& binding = server_.Bindings().AddBinding();
    binding.SetIP("127.0.0.1");
    // Port 0 asks the system for any free port; the port the binding reports is read back only
    // once the server is active.
    binding.SetPort(0);
    server_.SetActive(true);
    port_ = server_.Bindings().BindingAt(0).Port();
  }
  ~ServedFolder() {
    // The server stops before the files are removed, so no peer thread is still streaming one.
    server_.SetActive(false);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Returns the number of response bytes read.
  std::int64_t Fetch(const std::string& path) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error("connect failed");
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::array<char, 64 * 1024> buffer{};
    std::int64_t total = 0;
    // The loop reads until the server closes (0) or an error (negative), so the total holds the
    // headers as well as the body.
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      total += n;
    }
    ::close(fd);
    return total;
  }

 private:
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name, std::ios::binary) << content;
  }

  fs::path root_;
  cw::TCwHTTPServer server_;
  std::int32_t port_ = 0;
};

ServedFolder& Folder() {
  // It is built on the first call and shared by both benchmarks, so the files and the listening
  // server are set up once per process.
  static ServedFolder folder;
  return folder;
}

void BM_GetSmallPage(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (auto _ : state) bytes += Folder().Fetch("/small.html");
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
}
// The serving happens on the server's threads, so wall time is measured rather than this thread's
// CPU time.
BENCHMARK(BM_GetSmallPage)->UseRealTime();

void BM_GetLargeFile(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (auto _ : state) bytes += Folder().Fetch("/large.bin");
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetLargeFile)->UseRealTime();

}  // namespace

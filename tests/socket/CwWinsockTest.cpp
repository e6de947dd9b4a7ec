#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "socket/CwWinsock.h"

namespace cw {
namespace {

class CwWinsockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsock_ = TCwWinsock::Load(winsock::DefaultLibraryName);
    ASSERT_NE(winsock_, nullptr);
    TCwWSAData data;
    ASSERT_EQ(winsock_->Startup(0x0101, data), 0);
    socket_ = winsock_->Socket(winsock::AfInet, winsock::SockStream, 0);
    ASSERT_NE(socket_, InvalidSocketId);
  }
  void TearDown() override {
    if (socket_ != InvalidSocketId) winsock_->CloseSocket(socket_);
  }

  std::unique_ptr<TCwWinsock> winsock_;
  TSocket socket_ = InvalidSocketId;
};

// The engine passes Winsock option numbers (socket level 0xFFFF, address
// reuse 4); unmapped, they would set some other option or fail.
TEST_F(CwWinsockTest, SocketLevelOptionsRoundTrip) {
  struct Case {
    const char* name;
    std::int32_t option;
    std::int32_t value;
  };
  const Case cases[] = {
      {"SO_REUSEADDR", winsock::SoReuseAddr, 1},
      {"SO_KEEPALIVE", winsock::SoKeepAlive, 1},
      {"SO_RCVTIMEO", winsock::SoRcvTimeO, 3000},
      {"SO_SNDTIMEO", winsock::SoSndTimeO, 2000},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(winsock_->SetSockOpt(socket_, winsock::SolSocket, c.option, &c.value, 4), 0)
        << c.name << " error " << winsock_->GetLastError();
    std::int32_t read = 0;
    std::int32_t length = 4;
    ASSERT_EQ(winsock_->GetSockOpt(socket_, winsock::SolSocket, c.option, &read, length), 0)
        << c.name;
    EXPECT_EQ(read != 0, c.value != 0) << c.name;
    if (c.option == winsock::SoRcvTimeO || c.option == winsock::SoSndTimeO) {
      EXPECT_EQ(read, c.value) << c.name;  // whole seconds: the kernel keeps them exactly
    }
  }
}

TEST_F(CwWinsockTest, LingerKeepsItsShape) {
  const std::uint16_t linger[2] = {1, 7};
  ASSERT_EQ(winsock_->SetSockOpt(socket_, winsock::SolSocket, winsock::SoLinger, linger, 4), 0);
  std::uint16_t read[2] = {0, 0};
  std::int32_t length = 4;
  ASSERT_EQ(winsock_->GetSockOpt(socket_, winsock::SolSocket, winsock::SoLinger, read, length), 0);
  EXPECT_EQ(read[0], 1);
  EXPECT_EQ(read[1], 7);
}

TEST_F(CwWinsockTest, UnknownSocketOptionIsBadProtocolOption) {
  std::int32_t value = 1;
  EXPECT_EQ(winsock_->SetSockOpt(socket_, winsock::SolSocket, 0x4321, &value, 4), -1);
  EXPECT_EQ(winsock_->GetLastError(), winsock::WsaENoProtoOpt);
}

// Waiting on nothing must not turn into an endless sleep.
TEST_F(CwWinsockTest, SelectWithoutSocketsOrWithNegativeTimeIsInvalid) {
  EXPECT_EQ(winsock_->Select(nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(winsock_->GetLastError(), winsock::WsaEInval);
  TCwSocketSet set;
  set.Count = 1;
  set.Sockets[0] = socket_;
  TCwTimeVal negative{0, -1000};
  winsock_->SetLastError(0);
  EXPECT_EQ(winsock_->Select(&set, nullptr, nullptr, &negative), -1);
  EXPECT_EQ(winsock_->GetLastError(), winsock::WsaEInval);
}

TEST_F(CwWinsockTest, FailedCallSetsMappedError) {
  TCwSockAddrIn address;
  std::int32_t length = sizeof(address);
  EXPECT_EQ(winsock_->GetPeerName(socket_, address, length), -1);
  EXPECT_EQ(winsock_->GetLastError(), winsock::WsaENotConn);
  EXPECT_EQ(winsock_->Recv(InvalidSocketId, nullptr, 0, 0), -1);
  EXPECT_EQ(winsock_->GetLastError(), winsock::WsaEBadF);
}

}  // namespace
}  // namespace cw

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/Deadline.h"
#include "common/StackFactoryScope.h"
#include "support/CwException.h"
#include "support/CwGlobal.h"
#include "tcp/CwAntiFreezeBase.h"
#include "tcp/CwComponent.h"
#include "tcp/CwTCPConnection.h"

namespace cw {
namespace {

// A stack that cannot be made must leave the component's constructor with
// its exception and must not count a user that does not exist.
TEST(CwComponentTest, FailedStackLeavesCountUnchanged) {
  ASSERT_EQ(SocketStack(), nullptr) << "an earlier test left the stack alive";
  const test::StackFactoryScope factory(
      []() -> std::shared_ptr<TCwStack> { throw ECwStackCanNotLoadWinsock("wsock32.dll"); });
  EXPECT_THROW(TCwTCPConnection connection, ECwStackCanNotLoadWinsock);
  EXPECT_EQ(StackUsers(), 0);
  EXPECT_EQ(SocketStack(), nullptr);
}

TEST(CwComponentTest, StackLivesAsLongAsItsUsers) {
  ASSERT_EQ(StackUsers(), 0);
  {
    TCwTCPConnection first;
    {
      TCwTCPConnection second;
      EXPECT_EQ(StackUsers(), 2);
    }
    EXPECT_EQ(StackUsers(), 1);
    EXPECT_NE(SocketStack(), nullptr);
  }
  EXPECT_EQ(StackUsers(), 0);
}

class CountingAntiFreeze : public TCwAntiFreezeBase {
 public:
  void ProcessPending() override { ++calls; }
  int calls = 0;
};

// The hook acts only on the main thread, only while active, and only when
// idle unless told otherwise.
TEST(CwComponentTest, GiveAntiFreezeChanceCases) {
  struct Case {
    const char* name;
    bool active;
    bool onlyWhenIdle;
    bool idle;
    bool override;
    bool onMainThread;
    int expectedCalls;
  };
  const Case cases[] = {
      {"idle on the main thread", true, true, true, false, true, 1},
      {"busy, only when idle", true, true, false, false, true, 0},
      {"busy, override", true, true, false, true, true, 1},
      {"busy, not only when idle", true, false, false, false, true, 1},
      {"inactive", false, true, true, true, true, 0},
      {"another thread", true, true, true, true, false, 0},
  };
  RegisterMainThread();
  for (const Case& c : cases) {
    CountingAntiFreeze antiFreeze;
    antiFreeze.SetActive(c.active);
    antiFreeze.SetOnlyWhenIdle(c.onlyWhenIdle);
    if (c.onMainThread) {
      TCwAntiFreezeBase::GiveAntiFreezeChance(c.idle, c.override);
    } else {
      test::Thread([&] { TCwAntiFreezeBase::GiveAntiFreezeChance(c.idle, c.override); },
                   "GiveAntiFreezeChance to return on a worker thread")
          .Join();
    }
    EXPECT_EQ(antiFreeze.calls, c.expectedCalls) << c.name;
  }
  EXPECT_EQ(TCwAntiFreezeBase::RegisteredAntiFreeze(), nullptr);
}

// Releasing an older anti-freeze must not unregister the newer one.
TEST(CwComponentTest, NewerAntiFreezeStaysRegistered) {
  auto older = std::make_unique<CountingAntiFreeze>();
  CountingAntiFreeze newer;
  older.reset();
  EXPECT_EQ(TCwAntiFreezeBase::RegisteredAntiFreeze(), &newer);
}

}  // namespace
}  // namespace cw

namespace cw {
namespace {

// The scope must end the work however the work ends, and a failing end
// handler must neither vanish on the normal path nor replace the failure
// that is already ending the work.
TEST(CwWorkScopeTest, EndsTheWorkOnEveryPath) {
  TCwComponent component;
  int begun = 0;
  int ended = 0;
  bool endFails = false;
  component.OnWorkBegin = [&](TCwComponent&, TWorkMode, std::int64_t) { ++begun; };
  component.OnWorkEnd = [&](TCwComponent&, TWorkMode) {
    ++ended;
    if (endFails) throw std::runtime_error("end handler");
  };

  { const TCwWorkScope work(component, TWorkMode::WorkReading, 10); }
  EXPECT_EQ(begun, 1);
  EXPECT_EQ(ended, 1);

  EXPECT_THROW(
      {
        const TCwWorkScope work(component, TWorkMode::WorkReading, 10);
        throw ECwConnClosedGracefully();
      },
      ECwConnClosedGracefully);
  EXPECT_EQ(ended, 2);

  endFails = true;
  EXPECT_THROW({ const TCwWorkScope work(component, TWorkMode::WorkWriting, 1); },
               std::runtime_error);
  EXPECT_THROW(
      {
        const TCwWorkScope work(component, TWorkMode::WorkWriting, 1);
        throw ECwConnClosedGracefully();
      },
      ECwConnClosedGracefully);
  EXPECT_EQ(ended, 4);
}

}  // namespace
}  // namespace cw

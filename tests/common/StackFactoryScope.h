#pragma once

// Installs a socket stack factory for one scope and restores the default when
// the scope ends, also when a test fails part-way, so that no later test gets
// a fake stack.

#include <functional>
#include <memory>
#include <utility>

#include "socket/CwStack.h"

namespace cw::test {

class StackFactoryScope {
 public:
  explicit StackFactoryScope(std::function<std::shared_ptr<TCwStack>()> factory) {
    SetSocketStackFactory(std::move(factory));
  }
  ~StackFactoryScope() { SetSocketStackFactory(nullptr); }
  StackFactoryScope(const StackFactoryScope&) = delete;
  StackFactoryScope& operator=(const StackFactoryScope&) = delete;
};

}  // namespace cw::test

#pragma once

// The common base of the engine's components. It carries no state: a
// component here is simply a polymorphic object that is never copied. Owners
// hold components by unique_ptr or, where threads share them, by shared_ptr,
// so the "referenced component is being destroyed" notification of a
// component framework is not needed.

namespace cw {

class TCwBaseComponent {
 public:
  TCwBaseComponent() = default;
  TCwBaseComponent(const TCwBaseComponent&) = delete;
  TCwBaseComponent& operator=(const TCwBaseComponent&) = delete;
  virtual ~TCwBaseComponent() = default;
};

}  // namespace cw

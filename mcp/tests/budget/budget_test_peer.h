#pragma once

#include <mutex>

#include "mcp/budget/working_memory_budget.h"

namespace mcp::budget {

// Reaches the lock's poisoned flag, which only an exception inside the lock sets.
class WorkingMemoryBudgetTestPeer {
 public:
  static void poison(WorkingMemoryBudget& budget) {
    std::lock_guard lock(budget.mu_);
    budget.poisoned_ = true;
  }
};

}  // namespace mcp::budget

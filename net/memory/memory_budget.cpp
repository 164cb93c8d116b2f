#include "net/memory/memory_budget.h"

#include "net/limits.h"

namespace net {

MemoryBudget& MemoryBudget::process() {
    static MemoryBudget* const budget = new MemoryBudget(kMemoryBudget);
    return *budget;
}

} // namespace net

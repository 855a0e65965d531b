/*
 * Appends an entry, then drops oldest ones until it fits; capacity 0 keeps none.
 */
#include <utility>

#include "jobs/durable/durable_queue_state.h"

namespace jobs::durable {

void push_dead_letter(std::deque<DeadLetterEntry>& list, DeadLetterEntry entry, std::size_t capacity) {
  list.push_back(std::move(entry));
  while (list.size() > capacity) list.pop_front();
}

}  // namespace jobs::durable

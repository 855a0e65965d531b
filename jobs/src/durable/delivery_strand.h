#pragma once

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

namespace jobs::durable {

using DeliveryStrand = asio::strand<asio::thread_pool::executor_type>;

// Where the tasks that hand jobs to the worker later run: deferred deliveries and due retries. They
// may wait for room in the announcement channel; on one strand of the shared pool they run one at a
// time, so together they hold at most one pool thread, however many jobs are waiting. They all wait
// for the same channel, so running them one after the other delays none of them.
DeliveryStrand& delivery_strand();

}  // namespace jobs::durable

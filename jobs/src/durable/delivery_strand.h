#pragma once

#include <string_view>

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "jobs/durable/durable_job_queue.h"

namespace jobs::durable {

using DeliveryStrand = asio::strand<asio::thread_pool::executor_type>;

// Where the tasks that hand jobs to the worker later run: deferred deliveries and due retries. They
// may wait for room in the announcement channel; on one strand of the shared pool they run one at a
// time, so together they hold at most one pool thread, however many jobs are waiting. They all wait
// for the same channel, so running them one after the other delays none of them.
DeliveryStrand& delivery_strand();

// Waits for room in the channel and hands `envelope` to the worker. When the worker's receiver is
// gone it logs `undelivered` (a fixed text) with the channel error and returns; the job stays
// pending in the log and the next open announces it again.
void deliver_or_warn(AnnounceSender announce_tx, JobEnvelope envelope, std::string_view undelivered);

}  // namespace jobs::durable

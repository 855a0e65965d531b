#include "delivery_strand.h"

#include <string>
#include <utility>

#include "core/concurrency/join_handle.h"
#include "core/log/log.h"

namespace jobs::durable {

DeliveryStrand& delivery_strand() {
  static DeliveryStrand strand = asio::make_strand(core::concurrency::shared_pool());
  return strand;
}

void deliver_or_warn(AnnounceSender announce_tx, JobEnvelope envelope, std::string_view undelivered) {
  auto sent = announce_tx.send(std::move(envelope));
  if (!sent) core::log::warn("jobs::durable", std::string(undelivered) + message(sent.error()));
}

}  // namespace jobs::durable

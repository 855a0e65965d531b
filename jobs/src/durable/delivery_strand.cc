#include "delivery_strand.h"

#include "core/concurrency/join_handle.h"

namespace jobs::durable {

DeliveryStrand& delivery_strand() {
  static DeliveryStrand strand = asio::make_strand(core::concurrency::shared_pool());
  return strand;
}

}  // namespace jobs::durable

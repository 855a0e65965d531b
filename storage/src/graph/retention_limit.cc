/*
 * Takes a node's retention limit from its retention property, parsed as an unsigned decimal, and
 * gives no limit when the property is missing.
 */
#include "storage/graph/retention_limit.h"

#include "core/text/decimal.h"

namespace storage::graph {

std::optional<std::uint64_t> retention_limit(const core::model::Node& node) {
  const auto it = node.properties.find(kRetentionProperty);
  if (it == node.properties.end()) return std::nullopt;
  return core::text::parse_unsigned_decimal(it->second);
}

}  // namespace storage::graph

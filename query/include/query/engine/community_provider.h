#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/community/community_summary.h"
#include "storage/repo/graph_view.h"
#include "storage/repo/repository_error.h"

namespace query::engine {

// Where global search gets its community summaries. The query engine holds one optional shared
// provider; implementations are thread-safe, since queries may run on any thread.
class CommunityProvider {
 public:
  virtual ~CommunityProvider() = default;

  // The summaries of the communities of `view` (shared with the caller for as long as the
  // provider needs it), for `tenant` when given, or the repository error that prevented them.
  [[nodiscard]] virtual std::expected<std::vector<storage::community::CommunitySummary>,
                                      storage::repo::RepositoryError>
  communities(std::shared_ptr<const storage::repo::GraphView> view, const std::optional<std::string>& tenant) = 0;
};

}  // namespace query::engine

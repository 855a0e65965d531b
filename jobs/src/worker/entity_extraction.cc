/*
 * Runs an entity-extraction job. process_job reads the source node and resolves a model, first the
 * job's own, otherwise the worker's default. It runs the model's extractor on the job's content.
 * Each extracted item becomes an entity node plus a "mentions" edge from the source, and all of
 * them go in one repository commit. entity_node_id derives an entity's id from a SHA-256 of its
 * text, scoped by the source's tenant property when it has one, so equal text under one tenant
 * maps to one node. A commit refused with commits_held is reported as CommitsHeld, which lets the
 * worker wait instead of failing the job.
 */
#include "jobs/worker/entity_extraction.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/hashing/sha256.h"
#include "core/text/decimal.h"
#include "jobs/worker/durable_worker.h"

namespace jobs::worker {

namespace {

// Hashed first in the tenant branch only. This keeps a tenant-scoped digest's input distinct from
// the plain digest of the text.
constexpr std::string_view kTenantDomain = "orbelanth-tenant-entity-v1";
constexpr std::string_view kRetentionKey = "retention_until_unix";
constexpr std::string_view kTenantKey = "tenant";

using core::error::OpaqueError;
using storage::repo::RepositoryErrc;
using storage::repo::RepositoryError;

JobError failed(OpaqueError cause) { return JobError{JobErrc::Failed, std::move(cause)}; }
// Repository errors carry their cause chain into the Failed job error.
JobError failed(const RepositoryError& e) { return failed(OpaqueError::from(e, causes(e))); }

const std::string* find_property(const core::model::StringMap& properties, std::string_view key) {
  const auto it = properties.find(key);
  return it == properties.end() ? nullptr : &it->second;
}

// An absent property gives nullopt. A present one gives whatever parse_retention yields for its
// text.
std::optional<std::uint64_t> retention_of(const core::model::StringMap& properties) {
  const std::string* value = find_property(properties, kRetentionKey);
  if (value == nullptr) return std::nullopt;
  return parse_retention(*value);
}

}  // namespace

std::uint64_t entity_node_id(std::optional<std::string_view> tenant, std::string_view text) {
  core::hashing::Sha256Digest digest;
  if (tenant) {
    core::hashing::Sha256 hash;
    hash.update(kTenantDomain);
    // The tenant's length goes in as 8 little-endian bytes, so tenant "ab" adds 02 then seven
    // zeros. The prefix keeps ("ab", "c") and ("a", "bc") from hashing the same bytes.
    std::array<std::uint8_t, 8> length{};
    for (std::size_t i = 0; i < length.size(); ++i) {
      length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(tenant->size()) >> (8 * i));
    }
    hash.update(length);
    hash.update(*tenant);
    hash.update(text);
    digest = hash.finish();
  } else {
    digest = core::hashing::sha256(text);
  }
  std::uint64_t id = 0;
  // The id is the digest's first 8 bytes read little-endian.
  for (std::size_t i = 0; i < 8; ++i) id |= static_cast<std::uint64_t>(digest[i]) << (8 * i);
  return id;
}

std::optional<std::uint64_t> parse_retention(std::string_view text) {
  return core::text::parse_unsigned_decimal(text);
}

std::expected<void, JobError> DurableWorker::process_job(const durable::Job& job) const {
  const auto& task = std::get<durable::ExtractEntities>(job.kind);

  auto source = repository_->get_node(task.node_id);
  if (!source) return std::unexpected(failed(source.error()));

  // The job's own spec first; when it does not resolve, its error is dropped for the default's.
  auto model = registry_->resolve(task.model_id);
  // The job's own resolve error is dropped; only the default's error is reported.
  if (!model) {
    model = registry_->resolve(default_model_id_);
    if (!model) return std::unexpected(failed(OpaqueError::from(model.error())));
  }
  // For example, model_id "m" with version "2" gives "m@2", recorded on every node and edge.
  const std::string extraction_model_id = model->model_id + "@" + model->version;

  auto items = model->extractor->extract(task.content);
  if (!items) return std::unexpected(failed(std::move(items.error())));

  const std::string* tenant_value = find_property(source->properties, kTenantKey);
  const std::optional<std::string_view> tenant =
      tenant_value != nullptr ? std::optional<std::string_view>(*tenant_value) : std::nullopt;
  // The raw text is kept for the edges, while the parsed value feeds the node merge.
  const std::string* source_retention_text = find_property(source->properties, kRetentionKey);
  const std::optional<std::uint64_t> source_retention = retention_of(source->properties);

  std::vector<storage::graph::GraphMutation> mutations;
  mutations.reserve(items->size() * 2);
  for (auto& item : *items) {
    const std::uint64_t id = entity_node_id(tenant, item.text);

    // Merged against the stored node only: two equal texts in one result each merge with it, and
    // the later put wins.
    std::optional<std::uint64_t> retention = source_retention;
    // NotFound means a new entity, which keeps the source's retention. Any other read error fails
    // the job before anything is committed.
    auto existing = repository_->get_node(id);
    if (existing) {
      if (const auto stored = retention_of(existing->properties)) {
        // The earlier deadline wins: source 100 and stored 80 give 80; no source value and stored
        // 80 give 80; a stored value that does not parse leaves the source's.
        retention = retention ? std::min(*retention, *stored) : *stored;
      }
    } else if (existing.error().code != RepositoryErrc::NotFound) {
      return std::unexpected(failed(existing.error()));
    }

    // Properties are built fresh, and only the retention is taken from the stored node.
    core::model::Node entity{.id = id, .embedding = {}, .text = item.text, .properties = {}};
    entity.properties.emplace("type", "entity");
    entity.properties.emplace("label", item.kind);
    entity.properties.emplace("extraction_model_id", extraction_model_id);
    entity.properties.emplace("snapshot_id", task.snapshot_id);
    if (tenant) entity.properties.emplace(kTenantKey, *tenant);
    if (retention) entity.properties.emplace(kRetentionKey, std::to_string(*retention));

    core::model::Edge edge{.source = task.node_id, .target = id, .relation = "mentions",
                           .weight = item.confidence, .properties = {}};
    edge.properties.emplace("extraction_model_id", extraction_model_id);
    edge.properties.emplace("snapshot_id", task.snapshot_id);
    if (tenant) edge.properties.emplace(kTenantKey, *tenant);
    // The edge copies the source's retention text as is, not the merged value.
    if (source_retention_text != nullptr) edge.properties.emplace(kRetentionKey, *source_retention_text);

    mutations.push_back({storage::wal::PutNode{std::move(entity)}});
    mutations.push_back({storage::wal::PutEdge{std::move(edge)}});
  }

  // One commit, so one log frame: the job's nodes and edges appear together or not at all.
  if (auto committed = repository_->commit(mutations, {}); !committed) {
    JobError error = failed(committed.error());
    // A held commit wrote nothing, so handle_job returns this code instead of failing the job.
    if (committed.error().commits_held) error.code = JobErrc::CommitsHeld;
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace jobs::worker

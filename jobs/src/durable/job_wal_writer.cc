/*
 * Encodes a JobWalRecord as the compact JSON text stored in the job log. encode_wal_record writes
 * "v", then visits the op with OpJson. OpJson wraps each op's body in a one-key object named after
 * the op. Enqueue and DeadLetter embed envelope_json, which in turn embeds job_json. Because
 * ordered_json keeps insertion order, keys always come out in declaration order, the form
 * decode_written_form reads directly. A dump failure is returned as a Serialization error rather
 * than thrown.
 */
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "jobs/durable/job_wal_record.h"

namespace jobs::durable {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Builders in declaration order: ordered_json keeps members in insertion order.
OrderedJson job_json(const Job& job) {
  // Precondition: the job's kind must hold ExtractEntities, the only kind encoded here, or
  // std::get throws std::bad_variant_access.
  const auto& extract = std::get<Job::ExtractEntities>(job.kind);
  OrderedJson body = OrderedJson::object();
  body["node_id"] = extract.node_id;
  body["content"] = extract.content;
  body["model_id"] = extract.model_id;
  body["snapshot_id"] = extract.snapshot_id;
  OrderedJson out = OrderedJson::object();
  out["ExtractEntities"] = std::move(body);
  return out;
}

OrderedJson envelope_json(const JobEnvelope& envelope) {
  OrderedJson out = OrderedJson::object();
  out["id"] = envelope.id;
  out["attempt"] = envelope.attempt;
  out["enqueued_at_ms"] = envelope.enqueued_at_ms;
  out["job"] = job_json(envelope.job);
  return out;
}

// One overload per op alternative, so std::visit picks the builder from the op's active kind.
struct OpJson {
  OrderedJson operator()(const JobWalOp::Enqueue& op) const {
    OrderedJson out = OrderedJson::object();
    out["Enqueue"] = envelope_json(op.envelope);
    return out;
  }
  OrderedJson operator()(const JobWalOp::Complete& op) const {
    OrderedJson body = OrderedJson::object();
    body["id"] = op.id;
    OrderedJson out = OrderedJson::object();
    out["Complete"] = std::move(body);
    return out;
  }
  OrderedJson operator()(const JobWalOp::DeadLetter& op) const {
    OrderedJson body = OrderedJson::object();
    body["id"] = op.id;
    body["reason"] = op.reason;
    body["envelope"] = envelope_json(op.envelope);
    body["dead_lettered_at_ms"] = op.dead_lettered_at_ms;
    OrderedJson out = OrderedJson::object();
    out["DeadLetter"] = std::move(body);
    return out;
  }
};

}  // namespace

std::expected<std::string, JobQueueError> encode_wal_record(const JobWalRecord& record) {
  OrderedJson json = OrderedJson::object();
  // "v" is set before "op" so it comes first in the text, the order the written-form reader
  // expects.
  json["v"] = record.v;
  // The visit runs outside the try, so only dump's exceptions are caught below.
  json["op"] = std::visit(OpJson{}, record.op.kind);
  try {
    // Compact, strict UTF-8, non-ASCII kept as is; nlohmann escapes controls as \u00xx in lowercase.
    return json.dump(-1, ' ', /*ensure_ascii=*/false, OrderedJson::error_handler_t::strict);
  } catch (const OrderedJson::exception& e) {
    // The strict handler throws on any string that is not valid UTF-8, for example content holding
    // byte 0xFF. That job then fails alone with Serialization.
    return std::unexpected(JobQueueError{.code = JobQueueErrc::Serialization, .inner = e.what()});
  }
}

}  // namespace jobs::durable

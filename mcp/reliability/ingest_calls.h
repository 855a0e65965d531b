#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_process.h"

// The "orbelanth_ingest" calls the program tests make, and the clock their retention values count.
namespace mcp::reliability {

// The wall clock in whole seconds since the Unix epoch, as "retention_until_unix" counts them.
std::uint64_t unix_now();

// Ingest metadata that keeps the ingested nodes until the Unix second `until`.
nlohmann::json retention_metadata(std::uint64_t until);

// The node ids of an ingest's answer; fails the calling test on a missing answer or a tool error
// and returns no id.
std::vector<std::uint64_t> ingested_ids(const std::optional<nlohmann::json>& result);

// Ingests `text` as content with `metadata`; its node ids as ingested_ids gives them.
std::vector<std::uint64_t> ingest_content(ServerProcess& server, const std::string& text,
                                          const nlohmann::json& metadata);

// Ingests `text` as a plain-text file named `name` with `metadata`; its node ids as ingested_ids
// gives them. The same text under another name is new content, with nodes of its own.
std::vector<std::uint64_t> ingest_file(ServerProcess& server, const std::string& name, const std::string& text,
                                       const nlohmann::json& metadata);

// Ingests each of `texts` as content, with up to 64 requests in flight, as a host streaming
// documents does; fails the calling test unless every one answers with nodes.
void ingest_pipelined(ServerProcess& server, const std::vector<std::string>& texts);

}  // namespace mcp::reliability

// Drives the built orbelanth-mcp program through the MCP client library, as an agent host would:
// initialize, list and call every tool, prompt and resource, then restart on the same data
// directory and find what was ingested.
//   node e2e_test.mjs <path of orbelanth-mcp> <scratch directory>
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, scratch] = process.argv.slice(2);
if (!program || !scratch) {
  console.error("usage: node e2e_test.mjs <orbelanth-mcp> <scratch directory>");
  process.exit(2);
}
const dataDir = path.join(scratch, "data");
fs.rmSync(dataDir, { recursive: true, force: true });

async function connect() {
  const transport = new StdioClientTransport({
    command: program,
    args: ["--data-dir", dataDir],
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", ORBELANTH_MCP_TENANT: "e2e", ORBELANTH_MCP_SUBJECT: "agent" },
    stderr: "pipe",
  });
  const client = new Client({ name: "orbelanth-e2e", version: "1.0.0" });
  let diagnostics = "";
  transport.stderr.on("data", (chunk) => { diagnostics += chunk; });
  await client.connect(transport);
  // Closing ends the server's input; it must then shut down without reporting an error.
  client.closeCleanly = async () => {
    await client.close();
    assert.ok(!/^Error: /m.test(diagnostics), diagnostics.slice(-2000));
    // A sanitizer build of the program reports a fault on standard error, not always in its exit code.
    assert.ok(!/Sanitizer|runtime error: /.test(diagnostics), diagnostics.slice(-4000));
    // The extraction worker was stopped by the shutdown, not killed with the process.
    assert.ok(diagnostics.includes('"message":"Durable worker stopped"'), diagnostics.slice(-2000));
  };
  return client;
}

// The text a tool answered, after checking that it did not fail.
async function callToolText(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.content)}`);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

// The JSON value a tool answered.
async function callTool(client, name, args) {
  return JSON.parse(await callToolText(client, name, args));
}

// The "node_ids" member as written: node ids are 64-bit and would lose digits as JavaScript numbers.
function nodeIdsText(text) {
  const found = text.match(/"node_ids":\[[0-9,]*\]/);
  assert.ok(found, text);
  return found[0];
}

async function readResource(client, uri) {
  const result = await client.readResource({ uri });
  assert.equal(result.contents.length, 1);
  assert.equal(result.contents[0].uri, uri);
  assert.equal(result.contents[0].mimeType, "application/json");
  return JSON.parse(result.contents[0].text);
}

// A query answer whose evidence holds `text`.
function assertEvidenceHolds(answer, text) {
  assert.match(answer.snapshot_id, /^wal-lsn-\d+$/);
  assert.ok(answer.evidence.nodes.some((node) => node.data === text), JSON.stringify(answer).slice(0, 2000));
}

const firstRun = {};
const document = "Ada Lovelace wrote the first program for the Analytical Engine designed by Charles Babbage.";

// First run: everything the server offers.
{
  const client = await connect();
  assert.deepEqual(client.getServerVersion(), { name: "orbelanth-mcp", version: "0.3.0" });

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name),
                   ["orbelanth_query", "orbelanth_ingest", "orbelanth_session_read", "orbelanth_session_write"]);
  for (const tool of tools) assert.equal(tool.inputSchema.type, "object");

  const ingestedText = await callToolText(client, "orbelanth_ingest", { content: document, idempotency_key: "e2e-doc-1" });
  const ingested = JSON.parse(ingestedText);
  assert.ok(ingested.node_ids.length > 0);
  firstRun.ingestedIds = nodeIdsText(ingestedText);
  assert.match(ingested.snapshot_id, /^wal-lsn-\d+$/);

  const file = await callTool(client, "orbelanth_ingest", {
    request: { File: { filename: "notes.txt", content: [...Buffer.from("Babbage built engines.")], mime_type: "text/plain",
                       metadata: { source: "e2e" } } },
  });
  assert.ok(file.node_ids.length > 0);

  const written = await callTool(client, "orbelanth_session_write", { session_id: "s1", content: "working note" });
  assert.ok(written.node_ids.length > 0);
  const session = await callTool(client, "orbelanth_session_read", { session_id: "s1" });
  assert.equal(session.session_id, "s1");
  assert.ok(session.nodes.some((n) => n.data.includes("working note")));

  const answer = await callTool(client, "orbelanth_query", { query: "Who wrote the first program?", top_k: 5 });
  assertEvidenceHolds(answer, document);

  const refused = await client.callTool({ name: "orbelanth_ingest", arguments: { content: "   " } });
  assert.equal(refused.isError, true);
  assert.deepEqual(refused.content, [{ type: "text", text: "Content required" }]);

  const { prompts } = await client.listPrompts();
  assert.deepEqual(prompts.map((p) => p.name), ["orbelanth_reasoning"]);
  const prompt = await client.getPrompt({ name: "orbelanth_reasoning", arguments: { question: "Who is Ada?" } });
  assert.equal(prompt.messages[0].role, "user");
  assert.ok(prompt.messages[0].content.text.startsWith("Use orbelanth_query to investigate Who is Ada?. Cite"));

  const { resources } = await client.listResources();
  assert.deepEqual(resources.map((r) => r.uri), ["orbelanth://communities"]);
  const { resourceTemplates } = await client.listResourceTemplates();
  assert.deepEqual(resourceTemplates.map((r) => r.uriTemplate), ["orbelanth://sessions/{session_id}"]);
  const communities = await readResource(client, "orbelanth://communities");
  assert.ok(Array.isArray(communities.summaries));
  const sessionResource = await readResource(client, "orbelanth://sessions/s1");
  assert.equal(sessionResource.session_id, "s1");

  await assert.rejects(client.readResource({ uri: "orbelanth://nothing" }), /Unknown resource/);
  await client.ping();
  await client.closeCleanly();
}

// Second run on the same data directory: the ingested document is still there.
{
  const client = await connect();
  // A retry with the same idempotency key finds the stored document instead of adding another.
  const again = await callToolText(client, "orbelanth_ingest", { content: document, idempotency_key: "e2e-doc-1" });
  assert.equal(nodeIdsText(again), firstRun.ingestedIds);
  const answer = await callTool(client, "orbelanth_query", { query: "Ada Lovelace Analytical Engine", top_k: 5 });
  assertEvidenceHolds(answer, document);
  await client.closeCleanly();
}

assert.ok(fs.existsSync(path.join(dataDir, "graph.wal")));
assert.ok(fs.readFileSync(path.join(dataDir, "audit.jsonl"), "utf8").length > 0);
console.log("e2e: passed");

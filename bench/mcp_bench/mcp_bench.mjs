// Measures orbelanth-mcp from an agent host's side, call by call, through the MCP client library,
// beside the reference memory server @modelcontextprotocol/server-memory (pinned in package.json,
// driven only through its tools) and beside the bare write + fsync rate of the same disk.
//
//   node mcp_bench.mjs --server <orbelanth-mcp> --scratch <directory>
//        [--sizes 1000,10000,100000] [--reference-sizes 1000,10000] [--sessions 1000]
//        [--startup-runs 3] [--keyword-startup N] [--large-mb 1,4] [--json <file>]
//   node mcp_bench.mjs --server <orbelanth-mcp> --scratch <directory> --startup-dir <data directory>
//
// The second form measures only the start-up on a data directory that an earlier run filled.
// For each N: N ingests of short documents, then N queries, then session writes and reads (at most
// --sessions of each; a connection may book 4096 working-memory writes), then one-word queries whose
// answers are checked for a document holding the word. Then, on the largest store, the first query
// pinned at the current and at an earlier snapshot id and the queries of a one-note tenant
// (benchPinnedAndTenant), and one ingest of a large document of each --large-mb size, then 2 MB of
// one repeated sentence between short notes that are then queried by their text ("none": no such
// phase). --keyword-startup N also ingests N documents rich in the extractors' keywords, waits
// for their extraction and measures the start-up on that directory, whose graph holds many more
// mention edges. Latency of every call is taken from the client's send to its answer. Run by hand
// on an idle machine where possible: the load average is printed with every figure.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync, spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { ReadBuffer, serializeMessage } from "@modelcontextprotocol/sdk/shared/stdio.js";

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const options = {
    sizes: [1000, 10000, 100000], referenceSizes: [1000, 10000], sessions: 1000, startupRuns: 3, json: null,
    keywordSize: 0, largeMb: [1, 4],
  };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) usage(`missing value for ${key}`);
    const list = () => value.split(",").filter((v) => v !== "").map((v) => {
      const n = Number(v);
      if (!Number.isSafeInteger(n) || n < 1) usage(`bad size ${v}`);
      return n;
    });
    switch (key) {
      case "--server": options.server = path.resolve(value); break;
      case "--scratch": options.scratch = path.resolve(value); break;
      case "--sizes": options.sizes = list(); break;
      case "--reference-sizes": options.referenceSizes = value === "none" ? [] : list(); break;
      case "--sessions": options.sessions = list()[0]; break;
      case "--startup-runs": options.startupRuns = list()[0]; break;
      case "--json": options.json = path.resolve(value); break;
      case "--startup-dir": options.startupDir = path.resolve(value); break;
      case "--keyword-startup": options.keywordSize = list()[0]; break;
      case "--large-mb": options.largeMb = value === "none" ? [] : list(); break;
      default: usage(`unknown option ${key}`);
    }
  }
  if (!options.server || !options.scratch) usage("--server and --scratch are required");
  return options;
}

function usage(message) {
  console.error(`mcp_bench: ${message}`);
  console.error("usage: node mcp_bench.mjs --server <orbelanth-mcp> --scratch <dir> [--sizes a,b,c] " +
                "[--reference-sizes a,b|none] [--sessions n] [--startup-runs n] [--keyword-startup n] " +
                "[--large-mb a,b|none] [--json file] " +
                "[--startup-dir dir]");
  process.exit(2);
}

// A stdio transport that keeps the child process in our hands: its pid for the resident memory, and a
// shutdown that waits for the server to finish its own orderly exit instead of signalling it.
class ChildTransport {
  constructor(command, args, env) {
    this.command = command;
    this.args = args;
    this.env = env;
    this.readBuffer = new ReadBuffer();
    this.diagnostics = "";
  }

  async start() {
    this.child = spawn(this.command, this.args, { env: this.env, stdio: ["pipe", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.once("close", (code, signal) => resolve({ code, signal })));
    this.child.stdout.on("data", (chunk) => {
      this.readBuffer.append(chunk);
      for (;;) {
        let message;
        try {
          message = this.readBuffer.readMessage();
        } catch (error) {
          this.onerror?.(error);
          continue;
        }
        if (message === null) break;
        this.onmessage?.(message);
      }
    });
    this.child.stderr.on("data", (chunk) => {
      this.diagnostics = (this.diagnostics + chunk).slice(-20000);
    });
    this.child.once("error", (error) => this.onerror?.(error));
    this.child.once("close", () => this.onclose?.());
    await new Promise((resolve, reject) => {
      this.child.once("spawn", resolve);
      this.child.once("error", reject);
    });
  }

  async send(message) {
    if (!this.child.stdin.write(serializeMessage(message))) {
      await new Promise((resolve) => this.child.stdin.once("drain", resolve));
    }
  }

  async close() {
    if (!this.child) return;
    this.child.stdin.end();
    const timeout = setTimeout(() => this.child.kill("SIGKILL"), 600_000);
    const { code, signal } = await this.exited;
    clearTimeout(timeout);
    this.exitStatus = { code, signal };
  }

  get pid() {
    return this.child?.pid ?? null;
  }
}

async function connect(command, args, env) {
  const transport = new ChildTransport(command, args, { PATH: process.env.PATH ?? "/usr/bin:/bin", ...env });
  const client = new Client({ name: "orbelanth-mcp-bench", version: "1.0.0" });
  const began = process.hrtime.bigint();
  await client.connect(transport);  // spawn, "initialize" and its answer, "notifications/initialized"
  const startupMs = Number(process.hrtime.bigint() - began) / 1e6;
  return { client, transport, startupMs };
}

async function disconnect(server) {
  await server.client.close();
  const status = server.transport.exitStatus;
  if (status && (status.code !== 0 || status.signal)) {
    throw new Error(`server ended with ${JSON.stringify(status)}: ${server.transport.diagnostics.slice(-2000)}`);
  }
}

// The text a tool answered; a tool error stops the benchmark, since its figures would mean nothing.
async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 600_000 });
  if (result.isError) throw new Error(`${name} failed: ${JSON.stringify(result.content)}`);
  return result.content[0]?.text ?? "";
}

// Deterministic short documents and queries: people, topics and places drawn from small vocabularies
// by a seeded generator, so every run sends the same bytes.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const firstNames = ["Ada", "Alan", "Grace", "Edsger", "Barbara", "Donald", "Frances", "John", "Margaret", "Niklaus",
                    "Radia", "Ken", "Dennis", "Leslie", "Tony", "Shafi", "Whitfield", "Sophie", "Robin", "Judea"];
const lastNames = ["Lovelace", "Turing", "Hopper", "Dijkstra", "Liskov", "Knuth", "Allen", "Backus", "Hamilton",
                   "Wirth", "Perlman", "Thompson", "Ritchie", "Lamport", "Hoare", "Goldwasser", "Diffie", "Wilson",
                   "Milner", "Pearl"];
const topics = ["compilers", "type systems", "distributed consensus", "garbage collection", "query planning",
                "cryptography", "operating systems", "graph search", "numerical analysis", "formal proofs",
                "network routing", "storage engines", "parsing", "concurrency", "databases", "probability"];
const places = ["Cambridge", "Zurich", "Princeton", "Edinburgh", "Austin", "Kyoto", "Toronto", "Paris",
                "Berlin", "Stanford", "Oslo", "Delft", "Helsinki", "Bangalore", "Melbourne", "Boston"];
const pick = (random, list) => list[Math.floor(random() * list.length)];

function documents(n) {
  const random = generator(20240611);
  const out = [];
  for (let i = 0; i < n; i++) {
    const person = `${pick(random, firstNames)} ${pick(random, lastNames)}`;
    const year = 1950 + Math.floor(random() * 70);
    out.push({
      name: `doc-${i}`,
      person,
      text: `Note ${i}: ${person} worked on ${pick(random, topics)} in ${pick(random, places)} in ${year}, ` +
            `together with ${pick(random, firstNames)} ${pick(random, lastNames)}.`,
    });
  }
  return out;
}

function queries(n) {
  const random = generator(19700101);
  const out = [];
  for (let i = 0; i < n; i++) out.push(`${pick(random, firstNames)} ${pick(random, lastNames)}`);
  return out;
}

// Single words of the documents' vocabularies, each held by some documents and not by others.
function oneWordQueries() {
  const words = [...lastNames, ...places, ...topics.filter((t) => !t.includes(" "))];
  return [...new Set(words)];
}

// Documents that name several of the extractors' keywords each, so that extraction links every one
// of them to a few shared entity nodes.
const keywordPhrases = ["acquired a startup", "merged with a company", "invested in an organization",
                        "signed a partnership", "rewrote it in Rust", "built a graph database",
                        "tuned a vector index", "planned a query"];
function keywordDocuments(n) {
  const random = generator(20261214);
  const out = [];
  for (let i = 0; i < n; i++) {
    const person = `${pick(random, firstNames)} ${pick(random, lastNames)}`;
    out.push(`Note ${i}: ${person} ${pick(random, keywordPhrases)} in ${pick(random, places)}, then ` +
             `${pick(random, keywordPhrases)} and ${pick(random, keywordPhrases)}.`);
  }
  return out;
}

function percentile(sorted, p) {
  return sorted[Math.max(0, Math.ceil(p * sorted.length) - 1)];
}

const load = () => os.loadavg()[0];

// Runs `count` calls of one phase and summarises them.
async function phase(name, count, run) {
  const latencies = new Float64Array(count);
  const loadBefore = load();
  const began = process.hrtime.bigint();
  for (let i = 0; i < count; i++) {
    const t0 = process.hrtime.bigint();
    await run(i);
    latencies[i] = Number(process.hrtime.bigint() - t0) / 1e6;
  }
  const wallMs = Number(process.hrtime.bigint() - began) / 1e6;
  latencies.sort();
  const summary = {
    phase: name, calls: count, p50_ms: percentile(latencies, 0.5), p95_ms: percentile(latencies, 0.95),
    p99_ms: percentile(latencies, 0.99), total_s: wallMs / 1000, per_s: count / (wallMs / 1000),
    load: (loadBefore + load()) / 2,
  };
  console.error(`  ${name.padEnd(14)} n=${count} p50=${summary.p50_ms.toFixed(3)}ms p95=${summary.p95_ms.toFixed(3)}ms ` +
                `p99=${summary.p99_ms.toFixed(3)}ms total=${summary.total_s.toFixed(1)}s load=${summary.load.toFixed(1)}`);
  return summary;
}

function residentBytes(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const found = status.match(/^VmRSS:\s+(\d+) kB/m);
  return found ? Number(found[1]) * 1024 : NaN;
}

// Reads every file under a directory once, as a start-up that only read its files would.
function readTreeMs(dir) {
  const began = process.hrtime.bigint();
  let bytes = 0;
  const buffer = Buffer.allocUnsafe(1 << 20);
  const walk = (d) => {
    for (const entry of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, entry.name);
      if (entry.isDirectory()) { walk(full); continue; }
      if (!entry.isFile()) continue;
      const fd = fs.openSync(full, "r");
      for (let got; (got = fs.readSync(fd, buffer, 0, buffer.length, null)) > 0;) bytes += got;
      fs.closeSync(fd);
    }
  };
  walk(dir);
  return { ms: Number(process.hrtime.bigint() - began) / 1e6, bytes };
}

// The bare disk: appends of one short record, each followed by fsync, in the scratch directory.
function diskSyncRate(dir, seconds, recordBytes) {
  const file = path.join(dir, "fsync-probe");
  const fd = fs.openSync(file, "w");
  const record = Buffer.alloc(recordBytes, 0x61);
  const loadBefore = load();
  const began = process.hrtime.bigint();
  const end = began + BigInt(Math.round(seconds * 1e9));
  let count = 0;
  while (process.hrtime.bigint() < end) {
    fs.writeSync(fd, record);
    fs.fsyncSync(fd);
    count++;
  }
  const wall = Number(process.hrtime.bigint() - began) / 1e9;
  fs.closeSync(fd);
  fs.rmSync(file);
  return { per_s: count / wall, record_bytes: recordBytes, load: (loadBefore + load()) / 2 };
}

const embeddingBytes = 768 * 4;  // the default embedder's 768 32-bit floats per chunk

async function benchOurs(options, n) {
  const dataDir = path.join(options.scratch, `orbelanth-${n}`);
  fs.rmSync(dataDir, { recursive: true, force: true });
  const env = { ORBELANTH_MCP_TENANT: "bench", ORBELANTH_MCP_SUBJECT: "bench-agent", ORBELANTH_LOG: "warn" };
  const server = await connect(options.server, ["--data-dir", dataDir], env);
  console.error(`orbelanth-mcp N=${n} (start-up on an empty directory ${server.startupMs.toFixed(1)} ms)`);
  const docs = documents(n);
  let chunks = 0;
  let textBytes = 0;
  const ingest = await phase("ingest", n, async (i) => {
    const text = await call(server.client, "orbelanth_ingest", { content: docs[i].text });
    const ids = text.match(/"node_ids":\[([0-9,]*)\]/);
    const count = ids && ids[1] !== "" ? ids[1].split(",").length : 0;
    chunks += count;
    textBytes += Buffer.byteLength(docs[i].text);
  });
  const rss = residentBytes(server.transport.pid);
  const qs = queries(n);
  const query = await phase("query", n, (i) => call(server.client, "orbelanth_query", { query: qs[i], top_k: 5 }));
  const recall = await oneWordRecall(server.client);
  const sessions = Math.min(n, options.sessions);
  const sessionWrite = await phase("session_write", sessions, (i) =>
    call(server.client, "orbelanth_session_write", { session_id: `s${i % 100}`, content: docs[i].text }));
  const sessionRead = await phase("session_read", sessions, (i) =>
    call(server.client, "orbelanth_session_read", { session_id: `s${i % 100}` }));
  await disconnect(server);
  return {
    server: "orbelanth-mcp", n, phases: [ingest, query, sessionWrite, sessionRead], dataDir, recall,
    memory: { rss_bytes: rss, ingest_node_ids: chunks, text_bytes: textBytes,
              raw_bytes: textBytes + n * embeddingBytes, load: load() },
  };
}

// How often a one-word query (top_k 5) answers with a document that holds the word: in any of its
// evidence nodes, and in its first.
async function oneWordRecall(client) {
  const words = oneWordQueries();
  let any = 0;
  let first = 0;
  for (const word of words) {
    const answer = JSON.parse(await call(client, "orbelanth_query", { query: word, top_k: 5 }));
    const holds = (node) => new RegExp(`\\b${word}\\b`, "i").test(String(node.data ?? ""));
    const nodes = answer.evidence?.nodes ?? [];
    if (nodes.some(holds)) any++;
    if (nodes.length > 0 && holds(nodes[0])) first++;
  }
  const result = { queries: words.length, any_evidence: any / words.length, first_evidence: first / words.length };
  console.error(`  one-word      n=${words.length} holding the word: any evidence ${(100 * result.any_evidence).toFixed(1)}%, ` +
                `first evidence ${(100 * result.first_evidence).toFixed(1)}%`);
  return result;
}

// Fills a data directory with documents rich in the extractors' keywords and returns once their
// extraction has settled: the graph log has not grown for two seconds.
async function fillKeywordDirectory(options, n) {
  const dataDir = path.join(options.scratch, `orbelanth-keywords-${n}`);
  fs.rmSync(dataDir, { recursive: true, force: true });
  const env = { ORBELANTH_MCP_TENANT: "bench", ORBELANTH_MCP_SUBJECT: "bench-agent", ORBELANTH_LOG: "warn" };
  const server = await connect(options.server, ["--data-dir", dataDir], env);
  console.error(`orbelanth-mcp keyword-rich N=${n}`);
  const docs = keywordDocuments(n);
  await phase("ingest_keywords", n, (i) => call(server.client, "orbelanth_ingest", { content: docs[i] }));
  const log = path.join(dataDir, "graph.wal");
  for (let size = -1, stable = 0; stable < 4;) {
    await new Promise((resolve) => setTimeout(resolve, 500));
    const now = fs.statSync(log).size;
    stable = now === size ? stable + 1 : 0;
    size = now;
  }
  await disconnect(server);
  return dataDir;
}

async function benchReference(options, n) {
  const file = path.join(options.scratch, `reference-${n}.jsonl`);
  fs.rmSync(file, { force: true });
  const entry = path.join(here, "node_modules", "@modelcontextprotocol", "server-memory", "dist", "index.js");
  const server = await connect(process.execPath, [entry], { MEMORY_FILE_PATH: file });
  console.error(`server-memory N=${n}`);
  const docs = documents(n);
  const ingest = await phase("ingest", n, (i) => call(server.client, "create_entities", {
    entities: [{ name: docs[i].name, entityType: "document", observations: [docs[i].text] }],
  }));
  const rss = residentBytes(server.transport.pid);
  const qs = queries(n);
  const query = await phase("query", n, (i) => call(server.client, "search_nodes", { query: qs[i] }));
  // Its nearest to a session: observations added to one entity per session, read back by name.
  const sessions = Math.min(n, options.sessions);
  const sessionWrite = await phase("session_write", sessions, async (i) => {
    if (i < 100) {
      await call(server.client, "create_entities",
                 { entities: [{ name: `session-s${i}`, entityType: "session", observations: [] }] });
    }
    await call(server.client, "add_observations",
               { observations: [{ entityName: `session-s${i % 100}`, contents: [`${i}: ${docs[i].text}`] }] });
  });
  const sessionRead = await phase("session_read", sessions, (i) =>
    call(server.client, "open_nodes", { names: [`session-s${i % 100}`] }));
  await disconnect(server);
  return { server: "server-memory", n, phases: [ingest, query, sessionWrite, sessionRead],
           memory: { rss_bytes: rss, load: load() } };
}

// A document of about `bytes` bytes of prose drawn from the vocabularies, the same bytes every run.
function largeText(bytes, seed) {
  const random = generator(seed);
  const parts = [];
  let length = 0;
  for (let i = 0; length < bytes; i++) {
    const sentence = `Entry ${i}: ${pick(random, firstNames)} ${pick(random, lastNames)} lectured on ` +
                     `${pick(random, topics)} in ${pick(random, places)} in ${1950 + Math.floor(random() * 70)}. `;
    parts.push(sentence);
    length += sentence.length;
  }
  return parts.join("").slice(0, bytes);
}

// One sentence repeated to `bytes` bytes: every chunk of it holds the same text, and so the same
// embedding, which is the vector index's hardest input.
function repeatedText(bytes) {
  const sentence = "The quick brown fox jumps over the lazy dog. ";
  return sentence.repeat(Math.ceil(bytes / sentence.length)).slice(0, bytes);
}

// Notes `first` .. `first + count - 1`: short texts drawn from the vocabularies, no two alike.
function notes(first, count) {
  const out = [];
  for (let i = first; i < first + count; i++) {
    out.push(`Bench note ${i}: ${firstNames[i % firstNames.length]} ${lastNames[(i * 7) % lastNames.length]} ` +
             `filed the ${topics[i % topics.length]} review from ${places[(i * 5) % places.length]}.`);
  }
  return out;
}

const notesEachSide = 15;
const repeatedBytes = 2_000_000;

// Ingests one large document and times it; `disk` as benchLargeDocuments takes it.
async function ingestLarge(client, kind, text, disk) {
  const loadBefore = load();
  const began = process.hrtime.bigint();
  const answer = await call(client, "orbelanth_ingest", { content: text });
  const ingestMs = Number(process.hrtime.bigint() - began) / 1e6;
  const ids = answer.match(/"node_ids":\[([0-9,]*)\]/);
  const chunks = ids && ids[1] !== "" ? ids[1].split(",").length : 0;
  const bytes = Buffer.byteLength(text);
  const result = { kind, mb: bytes / 1_000_000, bytes, chunks, ingest_ms: ingestMs, ms_per_chunk: ingestMs / chunks,
                   chunks_at_bare_sync_rate_ms: (chunks / disk.per_s) * 1000, load: (loadBefore + load()) / 2 };
  console.error(`  ${result.mb} MB ${kind}: ${chunks} chunks, ingest ${ingestMs.toFixed(0)} ms ` +
                `(${result.ms_per_chunk.toFixed(3)} ms a chunk; one bare write+fsync per chunk would take ` +
                `${result.chunks_at_bare_sync_rate_ms.toFixed(0)} ms), load ${result.load.toFixed(1)}`);
  return result;
}

// Large documents, into one fresh data directory: one ingest of varied prose of each --large-mb
// size (10^6 bytes a MB), then 15 short notes, 2 MB of one repeated sentence and 15 more notes, and a
// query of each note's exact text with top_k 1, which finds the note when its node is the first
// evidence node (each note's text is the node's whole text, and no other node holds it). The server
// answers one request at a time, so an ingest's time is also how long any call sent behind it
// waits. `disk` is the bare write + fsync rate of the same run, for comparison: an ingest that
// synced once per chunk could not beat chunks / rate.
async function benchLargeDocuments(options, disk) {
  const dataDir = path.join(options.scratch, "orbelanth-large");
  fs.rmSync(dataDir, { recursive: true, force: true });
  const env = { ORBELANTH_MCP_TENANT: "bench", ORBELANTH_MCP_SUBJECT: "bench-agent", ORBELANTH_LOG: "warn" };
  const server = await connect(options.server, ["--data-dir", dataDir], env);
  console.error("orbelanth-mcp large documents");
  const documents = [];
  for (const mb of options.largeMb) {
    documents.push(await ingestLarge(server.client, "varied", largeText(mb * 1_000_000, 7 + mb), disk));
  }
  const around = notes(0, 2 * notesEachSide);
  for (const note of around.slice(0, notesEachSide)) await call(server.client, "orbelanth_ingest", { content: note });
  documents.push(await ingestLarge(server.client, "repeated sentence", repeatedText(repeatedBytes), disk));
  for (const note of around.slice(notesEachSide)) await call(server.client, "orbelanth_ingest", { content: note });
  let found = 0;
  for (const note of around) {
    const answer = JSON.parse(await call(server.client, "orbelanth_query", { query: note, top_k: 1 }));
    if (answer.evidence?.nodes?.[0]?.data === note) found++;
  }
  const notesFound = { found, total: around.length };
  console.error(`  notes around the repeated document: found ${found} of ${around.length}`);
  await disconnect(server);
  return { disk, documents, notes: notesFound };
}

function largeTable(large) {
  const lines = ["| document | chunks | ingest ms | ms a chunk | chunks × bare write+fsync ms | load |",
                 "|---|---:|---:|---:|---:|---:|"];
  for (const d of large.documents) {
    lines.push(`| ${d.mb} MB ${d.kind} | ${d.chunks} | ${d.ingest_ms.toFixed(0)} | ${d.ms_per_chunk.toFixed(3)} | ` +
               `${d.chunks_at_bare_sync_rate_ms.toFixed(0)} | ${d.load.toFixed(1)} |`);
  }
  lines.push(`notes around the repeated document found by their exact text (top_k 1): found ${large.notes.found} ` +
             `of ${large.notes.total}`);
  lines.push(`bare write+fsync (${large.disk.record_bytes} B records): ${large.disk.per_s.toFixed(0)}/s, ` +
             `load ${large.disk.load.toFixed(1)}`);
  return lines.join("\n");
}

// Like `phase`, but each call is preceded by an untimed `prepare(i)`, whose result `run` receives.
async function preparedPhase(name, count, prepare, run) {
  const latencies = new Float64Array(count);
  const loadBefore = load();
  let timedMs = 0;
  for (let i = 0; i < count; i++) {
    const prepared = await prepare(i);
    const t0 = process.hrtime.bigint();
    await run(i, prepared);
    latencies[i] = Number(process.hrtime.bigint() - t0) / 1e6;
    timedMs += latencies[i];
  }
  latencies.sort();
  const summary = {
    phase: name, calls: count, p50_ms: percentile(latencies, 0.5), p95_ms: percentile(latencies, 0.95),
    p99_ms: percentile(latencies, 0.99), total_s: timedMs / 1000, per_s: count / (timedMs / 1000),
    load: (loadBefore + load()) / 2,
  };
  console.error(`  ${name.padEnd(14)} n=${count} p50=${summary.p50_ms.toFixed(3)}ms p95=${summary.p95_ms.toFixed(3)}ms ` +
                `load=${summary.load.toFixed(1)}`);
  return summary;
}

// Pinned and tenant-scoped queries on the data directory `ours` (a benchOurs result) filled:
//   first_pinned_now   after an ingest, the first query pinned at the snapshot id it answered
//                      (the live graph's position; no view of it is cached yet);
//   first_pinned_past  the first query pinned at an earlier snapshot id that no query named before;
//   solo_tenant_query  queries of a tenant holding one note, beside the store's tenant.
// The reference server has neither snapshots nor tenants; its nearest equivalent of the last is a
// store holding one note (solo_store_query).
async function benchPinnedAndTenant(options, ours) {
  const calls = 5;
  const env = { ORBELANTH_MCP_TENANT: "bench", ORBELANTH_MCP_SUBJECT: "bench-agent", ORBELANTH_LOG: "warn" };
  const server = await connect(options.server, ["--data-dir", ours.dataDir], env);
  console.error(`orbelanth-mcp N=${ours.n}: pinned and tenant-scoped queries`);
  const qs = queries(calls);
  const docs = documents(calls);
  const snapshotOf = (text) => text.match(/"snapshot_id":"(wal-lsn-([0-9]+))"/);
  const now = await preparedPhase("first_pinned_now", calls,
    async (i) => snapshotOf(await call(server.client, "orbelanth_ingest", { content: docs[i].text }))[1],
    (i, id) => call(server.client, "orbelanth_query", { query: qs[i], top_k: 5, snapshot_id: id }));
  const last = Number(snapshotOf(await call(server.client, "orbelanth_ingest", { content: docs[0].text }))[2]);
  const past = await preparedPhase("first_pinned_past", calls, async (i) => `wal-lsn-${Math.floor(last / 2) + i}`,
    (i, id) => call(server.client, "orbelanth_query", { query: qs[i], top_k: 5, snapshot_id: id }));
  await disconnect(server);

  const soloEnv = { ...env, ORBELANTH_MCP_TENANT: "bench-solo" };
  const solo = await connect(options.server, ["--data-dir", ours.dataDir], soloEnv);
  await call(solo.client, "orbelanth_ingest", { content: docs[0].text });
  const count = Math.min(ours.n, 1000);
  const soloQs = queries(count);
  const soloQuery = await phase("solo_tenant_query", count, (i) =>
    call(solo.client, "orbelanth_query", { query: soloQs[i], top_k: 5 }));
  await disconnect(solo);
  return { server: "orbelanth-mcp", n: ours.n, phases: [now, past, soloQuery], dataDir: ours.dataDir };
}

async function benchReferenceSolo(options, n) {
  const file = path.join(options.scratch, "reference-solo.jsonl");
  fs.rmSync(file, { force: true });
  const entry = path.join(here, "node_modules", "@modelcontextprotocol", "server-memory", "dist", "index.js");
  const server = await connect(process.execPath, [entry], { MEMORY_FILE_PATH: file });
  const doc = documents(1)[0];
  await call(server.client, "create_entities",
             { entities: [{ name: doc.name, entityType: "document", observations: [doc.text] }] });
  const count = Math.min(n, 1000);
  const qs = queries(count);
  const query = await phase("solo_store_query", count, (i) => call(server.client, "search_nodes", { query: qs[i] }));
  await disconnect(server);
  return { server: "server-memory", n, phases: [query] };
}

// Start-up on a filled data directory: spawn to the answer of "initialize", against reading the
// directory's files once; each run follows a read, so both find the files in the page cache.
async function benchStartup(options, dataDir) {
  const runs = [];
  for (let r = 0; r < options.startupRuns; r++) {
    const read = readTreeMs(dataDir);
    const server = await connect(options.server, ["--data-dir", dataDir],
                                 { ORBELANTH_MCP_TENANT: "bench", ORBELANTH_MCP_SUBJECT: "bench-agent", ORBELANTH_LOG: "warn" });
    const startupMs = server.startupMs;
    await disconnect(server);
    runs.push({ read_ms: read.ms, bytes: read.bytes, startup_ms: startupMs, ratio: read.ms / startupMs, load: load() });
    console.error(`  start-up run ${r + 1}: read ${read.ms.toFixed(1)} ms of ${(read.bytes / 1e6).toFixed(1)} MB, ` +
                  `start-up ${startupMs.toFixed(1)} ms, startup_to_read ${(read.ms / startupMs).toFixed(3)}, load ${load().toFixed(1)}`);
  }
  runs.sort((a, b) => a.startup_ms - b.startup_ms);
  return runs[Math.floor(runs.length / 2)];
}

function table(results) {
  const lines = ["| server | N | phase | p50 ms | p95 ms | p99 ms | total s | calls/s | load |",
                 "|---|---:|---|---:|---:|---:|---:|---:|---:|"];
  for (const result of results) {
    for (const p of result.phases) {
      lines.push(`| ${result.server} | ${result.n} | ${p.phase} | ${p.p50_ms.toFixed(2)} | ${p.p95_ms.toFixed(2)} | ` +
                 `${p.p99_ms.toFixed(2)} | ${p.total_s.toFixed(1)} | ${p.per_s.toFixed(0)} | ${p.load.toFixed(1)} |`);
    }
  }
  return lines.join("\n");
}

const options = parseArgs(process.argv.slice(2));
fs.mkdirSync(options.scratch, { recursive: true });
const commitOf = () => {
  try {
    return execFileSync("git", ["-C", here, "rev-parse", "--short", "HEAD"], { encoding: "utf8" }).trim();
  } catch {
    return "unknown";
  }
};
const report = { started: new Date().toISOString(), commit: commitOf(), cpus: os.cpus().length, results: [], targets: [] };

if (options.startupDir) {
  console.error(`start-up on ${options.startupDir}`);
  const startup = await benchStartup(options, options.startupDir);
  console.log(`start-up: ${startup.startup_ms.toFixed(1)} ms to the answer of initialize; reading the ` +
              `${(startup.bytes / 1e6).toFixed(1)} MB directory ${startup.read_ms.toFixed(1)} ms; ` +
              `startup_to_read ${startup.ratio.toFixed(3)}; load ${startup.load.toFixed(1)}`);
  process.exit(0);
}

report.disk = diskSyncRate(options.scratch, 3, 256);
console.error(`bare write+fsync of 256 bytes: ${report.disk.per_s.toFixed(0)}/s (load ${report.disk.load.toFixed(1)})`);

const phaseOf = (server, n, name) =>
  report.results.find((r) => r.server === server && r.n === n)?.phases.find((p) => p.phase === name);
for (const n of options.sizes) {
  report.results.push(await benchOurs(options, n));
  if (options.referenceSizes.includes(n)) report.results.push(await benchReference(options, n));
}
for (const n of options.referenceSizes.filter((n) => !options.sizes.includes(n))) {
  report.results.push(await benchReference(options, n));
}

if (options.largeMb.length > 0) report.large = await benchLargeDocuments(options, report.disk);

const largest = report.results.filter((r) => r.server === "orbelanth-mcp").sort((a, b) => b.n - a.n)[0];
if (largest) {
  console.error(`start-up on the data directory of N=${largest.n}`);
  report.startup = { n: largest.n, ...(await benchStartup(options, largest.dataDir)) };
  report.pinned = [await benchPinnedAndTenant(options, largest)];
  if (options.referenceSizes.length > 0) report.pinned.push(await benchReferenceSolo(options, largest.n));
}

if (options.keywordSize > 0) {
  const dir = await fillKeywordDirectory(options, options.keywordSize);
  console.error(`start-up on the keyword-rich data directory of N=${options.keywordSize}`);
  report.keywordStartup = { n: options.keywordSize, ...(await benchStartup(options, dir)) };
}

// The targets, each a ratio of figures from this run.
const target = (name, value, limit, met) => report.targets.push({ name, value, limit, met });
const ours = (n, p) => phaseOf("orbelanth-mcp", n, p);
const ref = (n, p) => phaseOf("server-memory", n, p);
if (ours(10000, "ingest") && ref(10000, "ingest")) {
  const ingestRatio = ours(10000, "ingest").p50_ms / ref(10000, "ingest").p50_ms;
  target("ingest p50 ours/reference at N=10000", ingestRatio, "<= 0.05", ingestRatio <= 0.05);
  const queryRatio = ours(10000, "query").p50_ms / ref(10000, "query").p50_ms;
  target("query p50 ours/reference at N=10000", queryRatio, "<= 0.2", queryRatio <= 0.2);
}
if (ours(10000, "ingest") && ours(100000, "ingest")) {
  for (const p of ["ingest", "query", "session_write", "session_read"]) {
    const growth = ours(100000, p).p50_ms / ours(10000, p).p50_ms;
    target(`${p} p50 growth N=10000 -> 100000`, growth, "<= 2", growth <= 2);
  }
}
if (largest) {
  const throughput = ours(largest.n, "ingest").per_s / report.disk.per_s;
  target(`ingest throughput / bare write+fsync rate (N=${largest.n})`, throughput, ">= 0.6", throughput >= 0.6);
  target(`startup_to_read (N=${largest.n})`, report.startup.ratio, ">= 0.1", report.startup.ratio >= 0.1);
  const memory = largest.memory.rss_bytes / largest.memory.raw_bytes;
  target(`RSS / raw text+embeddings after N=${largest.n} ingests`, memory, "<= 2.5", memory <= 2.5);
}

if (report.large) {
  const varied = report.large.documents.find((d) => d.kind === "varied" && d.mb === 1);
  const repeated = report.large.documents.find((d) => d.kind === "repeated sentence");
  if (varied) {
    const ratio = repeated.ms_per_chunk / varied.ms_per_chunk;
    target("repeated-sentence ingest ms a chunk / varied 1 MB ms a chunk", ratio, "<= 1.0", ratio <= 1.0);
  }
  const { found, total } = report.large.notes;
  target("notes found around the repeated document", found, `= ${total} of ${total}`, found === total);
}

if (report.pinned) {
  for (const [p, limit] of [["first_pinned_now", 3], ["first_pinned_past", 50], ["solo_tenant_query", 2]]) {
    const ratio = report.pinned[0].phases.find((x) => x.phase === p).p50_ms / ours(largest.n, "query").p50_ms;
    target(`${p} p50 / query p50 (N=${largest.n})`, ratio, `<= ${limit}`, ratio <= limit);
  }
}

const out = [`run of ${report.started}, commit ${report.commit}, ${report.cpus} processors`, "", table(report.results), "",
  ...(report.pinned ? [table(report.pinned), ""] : []),
  `bare write+fsync (256 B records): ${report.disk.per_s.toFixed(0)}/s, load ${report.disk.load.toFixed(1)}`];
if (report.startup) {
  out.push(`start-up N=${report.startup.n}: ${report.startup.startup_ms.toFixed(1)} ms to the answer of initialize; ` +
           `reading the ${(report.startup.bytes / 1e6).toFixed(1)} MB directory ${report.startup.read_ms.toFixed(1)} ms; ` +
           `load ${report.startup.load.toFixed(1)}`);
}
if (report.keywordStartup) {
  const k = report.keywordStartup;
  out.push(`start-up keyword-rich N=${k.n}: ${k.startup_ms.toFixed(1)} ms to the answer of initialize; ` +
           `reading the ${(k.bytes / 1e6).toFixed(1)} MB directory ${k.read_ms.toFixed(1)} ms; load ${k.load.toFixed(1)}`);
}
for (const r of report.results.filter((r) => r.server === "orbelanth-mcp")) {
  out.push(`one-word queries N=${r.n}: ${(100 * r.recall.any_evidence).toFixed(1)}% answer with a document holding ` +
           `the word (${(100 * r.recall.first_evidence).toFixed(1)}% in the first evidence node), ${r.recall.queries} words`);
}
for (const r of report.results.filter((r) => r.server === "orbelanth-mcp")) {
  out.push(`memory N=${r.n}: RSS ${(r.memory.rss_bytes / 1e6).toFixed(1)} MB, raw text+embeddings ` +
           `${(r.memory.raw_bytes / 1e6).toFixed(1)} MB (${r.memory.ingest_node_ids} node ids answered)`);
}
if (report.large) out.push("", largeTable(report.large));
out.push("", "| target | value | limit | met |", "|---|---:|---|---|");
for (const t of report.targets) {
  const value = Number.isInteger(t.value) ? String(t.value) : t.value.toFixed(3);
  out.push(`| ${t.name} | ${value} | ${t.limit} | ${t.met ? "yes" : "no"} |`);
}
console.log(out.join("\n"));
if (options.json) fs.writeFileSync(options.json, JSON.stringify(report, null, 2));

// The official MCP client as a local agent whose user stops calls. The agent
// keeps MCP_SESSIONS client sessions (default 1) in this one program, one per
// chat or sub-agent, each numbering its own requests from 0. In each of
// MCP_ROUNDS rounds (default 1) every session makes MCP_PARALLEL calls
// (default 1) of MCP_TOOL (default get_cloud_user) at once; when this program
// gets SIGUSR2 (the test sends it once the page has them all), it aborts each
// call through its AbortSignal and waits until every cancellation has its
// HTTP answer. Then the first session makes one more call that runs to its
// answer.
// Usage: node cancel_then_call.mjs <url>  (the token comes as MCP_TOKEN)
// Once every message it sent has its HTTP answer, prints one JSON line:
// {"aborted":[why each call ended],"result":<the last call's result>,
//  "sessions":[each session's id, or null],"errors":[what the clients
//  reported on the way]} and exits 0; any failure prints its message to
// stderr and exits 1.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url] = process.argv.slice(2);
const token = process.env.MCP_TOKEN;
const toolName = process.env.MCP_TOOL || "get_cloud_user";
const sessions = Number(process.env.MCP_SESSIONS || "1");
const rounds = Number(process.env.MCP_ROUNDS || "1");
const parallel = Number(process.env.MCP_PARALLEL || "1");

// Messages whose HTTP answer has not been handled yet, cancellations apart.
const inFlight = { cancellations: 0, others: 0 };
let wake = [];
const settled = async (kinds) => {
  while (kinds.some((kind) => inFlight[kind] > 0)) {
    await new Promise((resolve) => wake.push(resolve));
  }
};
const errors = [];
const transports = [];
const clients = [];
for (let i = 0; i < sessions; i += 1) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const send = transport.send.bind(transport);
  transport.send = async (message, options) => {
    const kind = message?.method === "notifications/cancelled" ? "cancellations" : "others";
    inFlight[kind] += 1;
    try {
      return await send(message, options);
    } finally {
      inFlight[kind] -= 1;
      const waiting = wake;
      wake = [];
      for (const resolve of waiting) resolve();
    }
  };
  const client = new Client({ name: `kavro-endpoint-test-${i}`, version: "1.0.0" });
  client.onerror = (error) => errors.push(String(error?.message ?? error));
  transports.push(transport);
  clients.push(client);
}

try {
  for (const [i, client] of clients.entries()) await client.connect(transports[i]);
  const aborted = [];
  for (let round = 0; round < rounds; round += 1) {
    const go = new Promise((resolve) => process.once("SIGUSR2", resolve));
    const calls = [];
    for (const client of clients) {
      for (let i = 0; i < parallel; i += 1) {
        const stop = new AbortController();
        const ended = client
          .callTool({ name: toolName, arguments: {} }, undefined, { signal: stop.signal })
          .then(
            () => null,
            (error) => String(error?.message ?? error),
          );
        calls.push({ stop, ended });
      }
    }
    await go;
    for (const call of calls) call.stop.abort("stopped by the user");
    for (const [i, call] of calls.entries()) {
      const why = await call.ended;
      if (why === null) throw new Error(`round ${round}, call ${i} was answered, not stopped`);
      aborted.push(why);
    }
    await settled(["cancellations"]);
  }
  const result = await clients[0].callTool({ name: toolName, arguments: {} });
  await settled(["cancellations", "others"]);
  process.stdout.write(
    JSON.stringify({
      aborted,
      result,
      sessions: transports.map((t) => t.sessionId ?? null),
      errors,
    }) + "\n",
  );
  for (const client of clients) await client.close();
  process.exit(0);
} catch (error) {
  process.stderr.write(`${error?.stack ?? error}\n${JSON.stringify(errors)}\n`);
  process.exit(1);
}

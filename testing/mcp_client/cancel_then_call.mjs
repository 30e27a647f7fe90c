// The official MCP client as a local agent whose user stops calls: it makes
// MCP_CANCELS calls (default 17) of MCP_TOOL (default get_cloud_user), aborts
// each through its AbortSignal when this program gets SIGUSR2 (the test sends
// it once the page has the call), and then makes one more call that runs to
// its answer.
// Usage: node cancel_then_call.mjs <url>  (the token comes as MCP_TOKEN)
// Once every message it sent has its HTTP answer, prints one JSON line:
// {"aborted":[why each call ended],"result":<the last call's result>,
//  "errors":[what the client reported on the way]} and exits 0; any failure
// prints its message to stderr and exits 1.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url] = process.argv.slice(2);
const token = process.env.MCP_TOKEN;
const toolName = process.env.MCP_TOOL || "get_cloud_user";
const cancels = Number(process.env.MCP_CANCELS || "17");

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
// Counts the messages whose HTTP answer has not been handled yet.
let inFlight = 0;
let allAnswered = null;
const send = transport.send.bind(transport);
transport.send = async (...args) => {
  inFlight += 1;
  try {
    return await send(...args);
  } finally {
    inFlight -= 1;
    if (inFlight === 0 && allAnswered) allAnswered();
  }
};
const client = new Client({ name: "kavro-endpoint-test", version: "1.0.0" });
const errors = [];
client.onerror = (error) => errors.push(String(error?.message ?? error));

try {
  await client.connect(transport);
  const aborted = [];
  for (let i = 0; i < cancels; i += 1) {
    const stop = new AbortController();
    const go = new Promise((resolve) => process.once("SIGUSR2", resolve));
    const call = client.callTool({ name: toolName, arguments: {} }, undefined, {
      signal: stop.signal,
    });
    const ended = await Promise.race([go.then(() => null), call.then(() => "answered")]);
    if (ended === "answered") throw new Error(`call ${i} was answered before it was stopped`);
    stop.abort("stopped by the user");
    const why = await call.then(
      () => null,
      (error) => String(error?.message ?? error),
    );
    if (why === null) throw new Error(`call ${i} was answered after it was stopped`);
    aborted.push(why);
  }
  const result = await client.callTool({ name: toolName, arguments: {} });
  if (inFlight > 0) await new Promise((resolve) => { allAnswered = resolve; });
  process.stdout.write(JSON.stringify({ aborted, result, errors }) + "\n");
  await client.close();
  process.exit(0);
} catch (error) {
  process.stderr.write(`${error?.stack ?? error}\n${JSON.stringify(errors)}\n`);
  process.exit(1);
}

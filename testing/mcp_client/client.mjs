// The official MCP client against a Kavro endpoint, as a local agent uses it.
// Usage: node client.mjs <url> <token>  (the token also may come as MCP_TOKEN)
// Calls the tool MCP_TOOL (default get_cloud_user) with the JSON object
// MCP_TOOL_ARGS (default {}). Prints one JSON line:
// {"tools":[names...],"user":<callTool result>} and exits 0; any failure
// prints its message to stderr and exits 1.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, tokenArg] = process.argv.slice(2);
const token = tokenArg ?? process.env.MCP_TOKEN;
const toolName = process.env.MCP_TOOL || "get_cloud_user";
const toolArgs = JSON.parse(process.env.MCP_TOOL_ARGS || "{}");

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "kavro-endpoint-test", version: "1.0.0" });

try {
  await client.connect(transport);
  const listed = await client.listTools();
  const user = await client.callTool({ name: toolName, arguments: toolArgs });
  process.stdout.write(
    JSON.stringify({
      server: client.getServerVersion(),
      protocol: transport.protocolVersion ?? null,
      tools: listed.tools.map((t) => t.name),
      user,
    }) + "\n",
  );
  await client.close();
  process.exit(0);
} catch (error) {
  process.stderr.write(`${error?.stack ?? error}\n`);
  process.exit(1);
}

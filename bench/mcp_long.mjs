// The agent loop of bench/mcp_long.sh: the official SDK client at its
// default options (a call cut off after 60 s whatever progress arrives)
// starts a video, then makes the call each result names until the job is
// done and its file saved. Prints one JSON line: rounds, seconds, the
// longest answer, the file and its size.
//
//   node bench/mcp_long.mjs QUORVEL_BIN WORKDIR
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { createRequire } from 'node:module';

const [bin, dir] = process.argv.slice(2);
// The client as tests/mcp pins it.
const require = createRequire(path.resolve(path.dirname(new URL(import.meta.url).pathname), '../tests/mcp/package.json'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StdioClientTransport } = await import(require.resolve('@modelcontextprotocol/sdk/client/stdio.js'));

const transport = new StdioClientTransport({ command: bin, args: ['mcp'], cwd: dir, env: process.env, stderr: 'ignore' });
const client = new Client({ name: 'quorvel-bench-long', version: '1.0.0' });
await client.connect(transport);
const start = performance.now();
let longest = 0;
let rounds = 0;
let call = { tool: 'video', arguments: { prompt: 'a slow pan across a harbour at dawn' } };
let result;
for (;;) {
  const t = performance.now();
  // No request options: the SDK's own time-out and progress handling.
  result = await client.callTool({ name: call.tool, arguments: call.arguments });
  longest = Math.max(longest, performance.now() - t);
  rounds++;
  const doc = result.structuredContent;
  if (result.isError) throw new Error(`${call.tool} failed: ${JSON.stringify(result)}`);
  if (call.tool === 'video') {
    call = doc.next.find((c) => c.tool === 'job_wait');
    continue;
  }
  if (doc.done === false) {
    call = doc.next[0];
    continue;
  }
  break;
}
const link = result.content.find((c) => c.type === 'resource_link');
const file = link ? new URL(link.uri).pathname : '';
const size = file ? fs.statSync(file).size : 0;
console.log(JSON.stringify({ rounds, seconds: Math.round((performance.now() - start) / 100) / 10,
  longest_answer_seconds: Math.round(longest / 100) / 10, file: path.basename(file), bytes: size }));
await client.close();

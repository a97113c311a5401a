// The task flow of bench/mcp_tasks.sh: the official SDK client at its
// default options (a request cut off after 60 s whatever progress arrives)
// runs a video that goes on to its file as one task (video with download,
// client.experimental.tasks), then a second video's task that the client
// cancels, and a third whose client goes away mid-job: a new server process
// is asked for that task by its ID alone and ends it with the file. Prints
// one JSON line: the seconds of each, the longest request, the polls, the
// files and their sizes.
//
//   node bench/mcp_tasks.mjs QUORVEL_BIN WORKDIR
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { createRequire } from 'node:module';

const [bin, dir] = process.argv.slice(2);
// The client as tests/mcp pins it.
const require = createRequire(path.resolve(path.dirname(new URL(import.meta.url).pathname), '../tests/mcp/package.json'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StdioClientTransport } = await import(require.resolve('@modelcontextprotocol/sdk/client/stdio.js'));
const { CallToolResultSchema } = await import(require.resolve('@modelcontextprotocol/sdk/types.js'));

let longest = 0;
// Every request timed: none may come near the SDK's 60 s.
async function timed(promise) {
  const t = performance.now();
  const r = await promise;
  longest = Math.max(longest, performance.now() - t);
  return r;
}

async function connect() {
  const transport = new StdioClientTransport({ command: bin, args: ['mcp'], cwd: dir, env: process.env, stderr: 'ignore' });
  const client = new Client({ name: 'quorvel-bench-tasks', version: '1.0.0' });
  await client.connect(transport);
  await timed(client.listTools());
  return client;
}

function size(name) {
  const file = path.join(dir, name);
  return fs.existsSync(file) ? fs.statSync(file).size : 0;
}

// 1. A video to its file in one task; the SDK polls with tasks/get.
let client = await connect();
let start = performance.now();
let polls = 0;
let result;
const stream = client.experimental.tasks.callToolStream(
  { name: 'video', arguments: { prompt: 'a slow pan across a harbour at dawn', download: true, output: 'one.mp4' } },
  CallToolResultSchema);
for (;;) {
  const { value, done } = await stream.next();
  if (done) break;
  if (value.type === 'taskStatus') polls++;
  if (value.type === 'result') result = value.result;
  if (value.type === 'error') throw value.error;
}
if (!result || result.isError) throw new Error(`the video task ended without its file: ${JSON.stringify(result)}`);
const first = { seconds: Math.round((performance.now() - start) / 100) / 10, polls, bytes: size('one.mp4') };

// 2. A second video's task, cancelled while it runs: no file.
start = performance.now();
let taskId;
for await (const m of client.experimental.tasks.callToolStream(
  { name: 'video', arguments: { prompt: 'rain on a window', download: true, output: 'two.mp4' } }, CallToolResultSchema)) {
  if (m.type === 'taskCreated') {
    taskId = m.task.taskId;
    break;
  }
}
await new Promise((r) => setTimeout(r, 5000));
const cancelled = await timed(client.experimental.tasks.cancelTask(taskId));
const second = { status: cancelled.status, seconds: Math.round((performance.now() - start) / 100) / 10,
  bytes: size('two.mp4') };

// 3. A third, whose client goes away; a new process finds it by its ID.
start = performance.now();
for await (const m of client.experimental.tasks.callToolStream(
  { name: 'video', arguments: { prompt: 'a kite over dunes', download: true, output: 'three.mp4' } }, CallToolResultSchema)) {
  if (m.type === 'taskCreated') {
    taskId = m.task.taskId;
    break;
  }
}
await new Promise((r) => setTimeout(r, 5000));
await client.close();
client = await connect();
let task;
for (polls = 0; ; polls++) {
  task = await timed(client.experimental.tasks.getTask(taskId));
  if (task.status !== 'working') break;
  await new Promise((r) => setTimeout(r, task.pollInterval ?? 1000));
}
result = await timed(client.experimental.tasks.getTaskResult(taskId, CallToolResultSchema));
const third = { status: task.status, seconds: Math.round((performance.now() - start) / 100) / 10, polls,
  bytes: size('three.mp4'), error: result.isError };
await client.close();
console.log(JSON.stringify({ first, second, third, longest_request_seconds: Math.round(longest / 100) / 10 }));

// Tasks of `quorvel mcp` (2025-11-25) driven by the official SDK client's
// experimental tasks API (`client.experimental.tasks`), at its default
// options but a call time-out of a few seconds, against jobs a few times
// longer: a generation that goes on to its file as one task, a cancelled
// task that leaves no file, and a task found again by a new server process
// after the client reconnects.
//
//   QUORVEL_BIN=build/quorvel STANDIN_BIN=build/quorvel-standin node --test tests/mcp/tasks_test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { CallToolResultSchema } from '@modelcontextprotocol/sdk/types.js';
import {
  CONNECT_TIMEOUT_MS, PNG_SIGNATURE, QUORVEL_BIN, clientEnv, listDir, scratchDir, sleep, startStandin, track,
} from './lib.mjs';

const TEST_TIMEOUT_MS = 60_000;
// Every request of the task flow answers at once: none may take this long.
const CLIENT_TIMEOUT_MS = 3_000;
// The stand-in's jobs take a few times the client's time-out.
const JOB_SECONDS = 8;

// One `quorvel mcp` process behind an SDK client, in dir (a scratch
// directory shared by the sessions of one test) with HOME under it.
async function openSession(standin, dir) {
  const env = clientEnv(standin, path.join(dir, 'home'));
  const transport = new StdioClientTransport({ command: QUORVEL_BIN, args: ['mcp'], env, cwd: dir, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.setEncoding('utf8');
  transport.stderr.on('data', (d) => { stderr += d; });
  const received = [];
  transport.onmessage = (message) => received.push(message);
  const client = new Client({ name: 'quorvel-mcp-tasks-tests', version: '1.0.0' });
  await client.connect(transport, { timeout: CONNECT_TIMEOUT_MS });
  const untrack = track(transport.pid);
  return {
    client, received,
    tasks: client.experimental.tasks,
    options: { timeout: CLIENT_TIMEOUT_MS },
    context: () => `\nserver stderr:\n${stderr}`,
    async close() {
      await client.close();
      untrack();
    },
  };
}

// Runs a call as a task through callToolStream; returns every message it
// yielded.
async function stream(session, name, args) {
  const messages = [];
  for await (const m of session.tasks.callToolStream({ name, arguments: args }, CallToolResultSchema, session.options)) {
    messages.push(m);
  }
  return messages;
}

async function pollTask(session, taskId, until) {
  const deadline = Date.now() + 40_000;
  for (;;) {
    const task = await session.tasks.getTask(taskId, session.options);
    if (until(task)) return task;
    if (Date.now() > deadline) throw new Error(`task ${taskId} stayed ${task.status}`);
    await sleep(task.pollInterval ?? 500);
  }
}

describe('tasks through the SDK client', () => {
  let standin;
  before(async () => {
    standin = await startStandin(JOB_SECONDS);
  }, { timeout: TEST_TIMEOUT_MS });
  after(async () => {
    await standin?.stop();
  });

  test('the server offers tasks and the tools that may run as one', { timeout: TEST_TIMEOUT_MS }, async () => {
    const session = await openSession(standin, scratchDir('caps'));
    try {
      assert.deepEqual(session.client.getServerCapabilities().tasks,
        { list: {}, cancel: {}, requests: { tools: { call: {} } } });
      const { tools } = await session.client.listTools(undefined, session.options);
      const taskTools = tools.filter((t) => t.execution?.taskSupport === 'optional').map((t) => t.name).sort();
      assert.deepEqual(taskTools, ['canvas_download', 'image', 'job_download', 'job_wait', 'job_wait_many', 'layers',
        'scrape', 'video']);
    } finally {
      await session.close();
    }
  });

  test('a generation goes on to its file in one task, each request answered at once', { timeout: TEST_TIMEOUT_MS }, async () => {
    const dir = scratchDir('generation');
    const session = await openSession(standin, dir);
    try {
      await session.client.listTools(undefined, session.options);
      const messages = await stream(session, 'image', { prompt: 'a lighthouse at dusk', download: true, output: 'out.png' });
      const kinds = messages.map((m) => m.type);
      assert.equal(kinds[0], 'taskCreated', JSON.stringify(messages) + session.context());
      assert.equal(kinds.at(-1), 'result', JSON.stringify(messages.at(-1)) + session.context());
      // It polled while the job ran, longer than any one request may take.
      assert.ok(kinds.filter((k) => k === 'taskStatus').length >= 2, kinds.join(','));
      const result = messages.at(-1).result;
      assert.equal(result.isError, false);
      assert.equal(result.structuredContent.success, true);
      const file = path.join(dir, 'out.png');
      assert.deepEqual(fs.readFileSync(file).subarray(0, 8), PNG_SIGNATURE);
      assert.ok(result.content.some((c) => c.type === 'resource_link' && c.name === 'out.png'), JSON.stringify(result));
      // The task's status on the way was the job's.
      const statuses = messages.filter((m) => m.type === 'taskStatus').map((m) => m.task.statusMessage ?? '');
      assert.ok(statuses.some((s) => s.includes(result.structuredContent.data.job_id)), JSON.stringify(statuses));
      const listed = await session.tasks.listTasks(undefined, session.options);
      assert.ok(listed.tasks.some((t) => t.taskId === messages[0].task.taskId && t.status === 'completed'));
    } finally {
      await session.close();
    }
  });

  test('a cancelled task stops at once and leaves no file', { timeout: TEST_TIMEOUT_MS }, async () => {
    const dir = scratchDir('cancel');
    const session = await openSession(standin, dir);
    try {
      const started = await session.client.callTool({ name: 'image', arguments: { prompt: 'a red fox' } }, undefined,
        session.options);
      const jobId = started.structuredContent.job_id;
      let created;
      for await (const m of session.tasks.callToolStream(
        { name: 'job_wait', arguments: { 'job-id': jobId, download: true, output: 'fox.png' } },
        CallToolResultSchema, { ...session.options, task: { ttl: 60_000 } })) {
        if (m.type === 'taskCreated') {
          created = m;
          break;
        }
      }
      const taskId = created.task.taskId;
      assert.equal(created.task.status, 'working');
      assert.equal(created.task.ttl, 60_000);
      const cancelled = await session.tasks.cancelTask(taskId, session.options);
      assert.equal(cancelled.status, 'cancelled');
      const task = await session.tasks.getTask(taskId, session.options);
      assert.equal(task.status, 'cancelled');
      await assert.rejects(session.tasks.cancelTask(taskId, session.options), /terminal status/);
      // The job is still there to wait for; the cancelled wait wrote nothing.
      const status = await session.client.callTool({ name: 'job_status', arguments: { 'job-id': jobId } }, undefined,
        session.options);
      assert.equal(status.isError, false);
      await sleep(300);
      assert.deepEqual(listDir(dir).filter((n) => n !== 'home'), []);
    } finally {
      await session.close();
    }
  });

  test('a new server process finds the task again after the client reconnects', { timeout: TEST_TIMEOUT_MS }, async () => {
    const dir = scratchDir('reconnect');
    let taskId;
    let jobId;
    const first = await openSession(standin, dir);
    try {
      await first.client.listTools(undefined, first.options);
      const started = await first.client.callTool({ name: 'image', arguments: { prompt: 'a quiet harbour' } }, undefined,
        first.options);
      jobId = started.structuredContent.job_id;
      for await (const m of first.tasks.callToolStream(
        { name: 'job_wait', arguments: { 'job-id': jobId, download: true, output: 'harbour.png' } },
        CallToolResultSchema, first.options)) {
        if (m.type === 'taskCreated') {
          taskId = m.task.taskId;
          break;
        }
      }
    } finally {
      // The client goes away; its server process ends with it.
      await first.close();
    }
    assert.ok(taskId, 'the task was created');
    assert.ok(!fs.existsSync(path.join(dir, 'harbour.png')), 'the first process had not downloaded yet');

    const second = await openSession(standin, dir);
    try {
      const found = await second.tasks.getTask(taskId, second.options);
      assert.equal(found.taskId, taskId);
      const done = await pollTask(second, taskId, (t) => t.status !== 'working');
      assert.equal(done.status, 'completed', JSON.stringify(done) + second.context());
      const result = await second.tasks.getTaskResult(taskId, CallToolResultSchema, second.options);
      assert.equal(result.isError, false);
      assert.equal(result.structuredContent.data.job_id, jobId);
      assert.deepEqual(fs.readFileSync(path.join(dir, 'harbour.png')).subarray(0, 8), PNG_SIGNATURE);
      // Its end went out as a status notification.
      assert.ok(second.received.some((m) => m.method === 'notifications/tasks/status' && m.params.taskId === taskId &&
        m.params.status === 'completed'));
    } finally {
      await second.close();
    }
  });
});

// `quorvel mcp` at revision 2026-07-28, driven by the official v2 client
// (`@modelcontextprotocol/client`): pinned to that revision it connects
// without initialize, lists the tools, calls one, hears progress and
// cancels a call; in its `auto` mode it chooses 2026-07-28 as well.
//
//   QUORVEL_BIN=build/quorvel STANDIN_BIN=build/quorvel-standin node --test tests/mcp/modern_test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import {
  CALL_TIMEOUT_MS, CONNECT_TIMEOUT_MS, QUORVEL_BIN, TOOL_NAMES, clientEnv, listDir, scratchDir, sleep, startStandin,
  track,
} from './lib.mjs';

const TEST_TIMEOUT_MS = 30_000;
const MODERN = '2026-07-28';

// One `quorvel mcp` process behind a v2 client in the given negotiation
// mode; every message the session's transport carries either way is kept.
async function openSession(standin, name, mode) {
  const dir = scratchDir(name);
  const env = clientEnv(standin, path.join(dir, 'home'));
  const transport = new StdioClientTransport({ command: QUORVEL_BIN, args: ['mcp'], env, cwd: dir, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.setEncoding('utf8');
  transport.stderr?.on('data', (d) => { stderr += d; });
  const sent = [];
  const received = [];
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    sent.push(message);
    return send(message, options);
  };
  const client = new Client({ name: 'quorvel-mcp-modern-tests', version: '1.0.0' }, { versionNegotiation: { mode } });
  try {
    await client.connect(transport, { timeout: CONNECT_TIMEOUT_MS });
  } catch (e) {
    await transport.close();
    e.message += `\nserver stderr:\n${stderr}`;
    throw e;
  }
  // Seen after the handover to the session (the probe's own replies are not).
  const onmessage = transport.onmessage;
  transport.onmessage = (message, extra) => {
    received.push(message);
    return onmessage?.(message, extra);
  };
  const untrack = track(transport.pid);
  return {
    client, dir, sent, received,
    context: () => `\nserver stderr:\n${stderr}`,
    async close() {
      await client.close();
      untrack();
    },
  };
}

describe('revision 2026-07-28 through the v2 client', () => {
  let standin;
  before(async () => {
    standin = await startStandin(30);
  }, { timeout: TEST_TIMEOUT_MS });
  after(async () => {
    await standin?.stop();
  });

  test('pinned: connect, list, call, progress and cancel, all without initialize', { timeout: TEST_TIMEOUT_MS }, async () => {
    const session = await openSession(standin, 'pinned', { pin: MODERN });
    try {
      const { client } = session;
      assert.equal(client.getNegotiatedProtocolVersion(), MODERN);
      assert.equal(client.getServerVersion()?.name, 'quorvel');

      const listed = await client.listTools(undefined, { timeout: CALL_TIMEOUT_MS });
      assert.deepEqual(listed.tools.map((t) => t.name), TOOL_NAMES);
      assert.equal(listed.cacheScope, 'public');
      assert.ok(listed.ttlMs > 0);

      const started = await client.callTool({ name: 'image', arguments: { prompt: 'a lamp in the dark' } },
        { timeout: CALL_TIMEOUT_MS });
      assert.equal(started.isError, false, JSON.stringify(started) + session.context());
      const jobId = started.structuredContent.job_id;
      assert.ok(jobId);
      const status = await client.callTool({ name: 'job_status', arguments: { 'job-id': jobId } },
        { timeout: CALL_TIMEOUT_MS });
      assert.equal(status.isError, false);

      // A wait reports progress; cancelling it stops it: no answer, no file.
      const progress = [];
      const abort = new AbortController();
      const waiting = client.callTool(
        { name: 'job_wait', arguments: { 'job-id': jobId, download: true, output: 'lamp.png', 'poll-interval': '200ms' } },
        { timeout: CALL_TIMEOUT_MS * 2, signal: abort.signal, onprogress: (p) => progress.push(p) });
      const deadline = Date.now() + 10_000;
      while (progress.length === 0 && Date.now() < deadline) await sleep(20);
      assert.ok(progress.length > 0, 'progress arrived' + session.context());
      assert.match(progress[0].message, new RegExp(jobId));
      abort.abort('the test cancels');
      await assert.rejects(waiting);
      await sleep(500);
      assert.deepEqual(listDir(session.dir).filter((n) => n !== 'home'), []);
      const call = session.sent.find((m) => m.method === 'tools/call' && m.params.name === 'job_wait');
      assert.ok(session.sent.some((m) => m.method === 'notifications/cancelled' && m.params.requestId === call.id));
      assert.ok(!session.received.some((m) => m.id === call.id), 'a cancelled call is not answered');

      // Every request carried its own version and capabilities; nothing was a handshake.
      const requests = session.sent.filter((x) => x.id !== undefined);
      assert.ok(requests.length >= 4, JSON.stringify(requests));
      for (const m of requests) {
        assert.equal(m.params._meta['io.modelcontextprotocol/protocolVersion'], MODERN, JSON.stringify(m));
        assert.equal(typeof m.params._meta['io.modelcontextprotocol/clientCapabilities'], 'object');
      }
      assert.ok(!session.sent.some((m) => m.method === 'initialize'));
      // Every result named its type and the server.
      const results = session.received.filter((x) => x.result);
      assert.ok(results.length >= 3, JSON.stringify(session.received));
      for (const m of results) {
        assert.equal(m.result.resultType, 'complete', JSON.stringify(m));
        assert.equal(m.result._meta['io.modelcontextprotocol/serverInfo'].name, 'quorvel');
      }
    } finally {
      await session.close();
    }
  });

  test('auto chooses 2026-07-28', { timeout: TEST_TIMEOUT_MS }, async () => {
    const session = await openSession(standin, 'auto', 'auto');
    try {
      assert.equal(session.client.getNegotiatedProtocolVersion(), MODERN);
      const listed = await session.client.listTools(undefined, { timeout: CALL_TIMEOUT_MS });
      assert.equal(listed.tools.length, TOOL_NAMES.length);
      assert.ok(!session.sent.some((m) => m.method === 'initialize'));
    } finally {
      await session.close();
    }
  });
});

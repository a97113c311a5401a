// `quorvel mcp` driven by the official MCP TypeScript SDK client over stdio,
// against private stand-ins: the handshake, the tool list and its schemas, a
// job from start to downloaded file with progress, cancellation, concurrent
// calls, and the errors a client gets for bad calls.
//
//   QUORVEL_BIN=build/quorvel STANDIN_BIN=build/quorvel-standin node --test tests/mcp/sdk_test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';
import {
  CALL_TIMEOUT_MS, CONNECT_TIMEOUT_MS, PNG_SIGNATURE, QUORVEL_BIN, TOOL_NAMES, clientEnv, listDir,
  scratchDir, sleep, startStandin, track, waitForEntry,
} from './lib.mjs';

// A test that has not finished by then fails; the harness kills what it started.
const TEST_TIMEOUT_MS = 30_000;

// One `quorvel mcp` process behind an SDK client, in its own scratch
// directory and HOME. Every message the transport carries either way is
// recorded, so a test can tell what the server sent besides what the client
// API hands back.
async function openSession(standin, name) {
  const dir = scratchDir(name);
  const env = clientEnv(standin, path.join(dir, 'home'));
  const transport = new StdioClientTransport({ command: QUORVEL_BIN, args: ['mcp'], env, cwd: dir, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.setEncoding('utf8');
  transport.stderr.on('data', (d) => { stderr += d; });
  const received = [];
  const sent = [];
  // Protocol.connect keeps a handler set before it and calls it first.
  transport.onmessage = (message) => received.push(message);
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    sent.push(message);
    return send(message, options);
  };
  const errors = [];
  const client = new Client({ name: 'quorvel-mcp-tests', version: '1.0.0' });
  client.onerror = (e) => errors.push(e);
  try {
    await client.connect(transport, { timeout: CONNECT_TIMEOUT_MS });
  } catch (e) {
    await transport.close();
    e.message += `\nserver stderr:\n${stderr}`;
    throw e;
  }
  const untrack = track(transport.pid);
  const session = {
    client, received, sent, errors,
    call(name, args, options = {}) {
      return client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS, ...options });
    },
    // What a failed assertion prints along with its own message.
    context() {
      return `\nserver stderr:\n${stderr}\nclient errors: ${errors.map(String).join('; ')}`;
    },
    async close() {
      await client.close();
      untrack();
    },
  };
  return session;
}

// A `quorvel mcp` process spoken to line by line, for what the SDK client
// does not let a caller choose (the protocol version, requests before
// initialize) and for watching the process itself end.
function rawServer(env, cwd) {
  const child = spawn(QUORVEL_BIN, ['mcp'], { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  const untrack = track(child.pid);
  const messages = [];
  const waiters = [];
  let buffered = '';
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { stderr += d; });
  // A write after the server has gone fails the test through its checks,
  // not through an unhandled EPIPE.
  child.stdin.on('error', () => {});
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      try {
        messages.push(JSON.parse(line));
      } catch {
        messages.push({ notJson: line });
      }
      for (const w of [...waiters]) w();
    }
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    untrack();
    resolve({ code, signal });
  }));
  return {
    child, messages, exited,
    stderr: () => stderr,
    send(message) {
      child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
    },
    // The first message that satisfies pred, within timeoutMs.
    waitFor(pred, timeoutMs, what) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const m = messages.find(pred);
          if (m === undefined) return false;
          clearTimeout(timer);
          waiters.splice(waiters.indexOf(check), 1);
          resolve(m);
          return true;
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          reject(new Error(`no ${what} within ${timeoutMs} ms; seen ${JSON.stringify(messages)}\nstderr: ${stderr}`));
        }, timeoutMs);
        waiters.push(check);
        check();
      });
    },
    async request(id, method, params) {
      this.send({ id, method, params });
      return this.waitFor((m) => m.id === id, CALL_TIMEOUT_MS, `response to ${method} (id ${id})`);
    },
    async kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
}

const INIT_PARAMS = (protocolVersion) => ({
  protocolVersion, capabilities: {}, clientInfo: { name: 'quorvel-mcp-tests', version: '1.0.0' },
});

function textOf(result) {
  assert.equal(result.content[0]?.type, 'text', `content[0] is the command's document: ${JSON.stringify(result)}`);
  return result.content[0].text;
}

function resourceLinks(result) {
  return result.content.filter((c) => c.type === 'resource_link');
}

// A stand-in whose jobs take jobSeconds and one session on it, for the
// tests of a describe block: started before them, ended after them.
function sessionFixture(jobSeconds, name) {
  const fx = {};
  before(async () => {
    fx.standin = await startStandin(jobSeconds);
    fx.session = await openSession(fx.standin, name);
  }, { timeout: TEST_TIMEOUT_MS });
  after(async () => {
    await fx.session?.close();
    await fx.standin?.stop();
  });
  return fx;
}

describe('handshake and tool list', () => {
  const fx = sessionFixture(3, 'tools');
  let tools;
  before(async () => {
    tools = (await fx.session.client.listTools(undefined, { timeout: CALL_TIMEOUT_MS })).tools;
  }, { timeout: TEST_TIMEOUT_MS });

  test('initialize answers with the client\'s version, the server\'s name and tools capability', () => {
    const init = fx.session.sent.find((m) => m.method === 'initialize');
    const reply = fx.session.received.find((m) => m.id === init.id);
    assert.ok(reply?.result, `initialize result: ${JSON.stringify(reply)}`);
    assert.equal(reply.result.protocolVersion, init.params.protocolVersion);
    assert.equal(reply.result.protocolVersion, '2025-11-25');
    const info = fx.session.client.getServerVersion();
    assert.equal(info.name, 'quorvel');
    assert.equal(typeof info.version, 'string');
    assert.notEqual(info.version, '');
    assert.deepEqual(fx.session.client.getServerCapabilities().tools, { listChanged: false });
    const instructions = fx.session.client.getInstructions();
    assert.equal(typeof instructions, 'string');
    assert.ok(instructions.trim().length > 0, 'instructions are a text');
  });

  test('protocol versions: the three known are echoed, any other gets the newest; ping and the rule before initialize', { timeout: TEST_TIMEOUT_MS }, async () => {
    const cases = [
      ['2025-11-25', '2025-11-25'],
      ['2025-06-18', '2025-06-18'],
      ['2025-03-26', '2025-03-26'],
      ['2024-11-05', '2025-11-25'],
      ['2030-01-01', '2025-11-25'],
    ];
    const dir = scratchDir('versions');
    const env = clientEnv(fx.standin, path.join(dir, 'home'));
    for (const [asked, answered] of cases) {
      const server = rawServer(env, dir);
      try {
        const early = await server.request(1, 'tools/list', {});
        assert.equal(early.error?.code, -32002, `tools/list before initialize: ${JSON.stringify(early)}`);
        const ping = await server.request(2, 'ping', {});
        assert.deepEqual(ping.result, {}, `ping before initialize: ${JSON.stringify(ping)}`);
        const init = await server.request(3, 'initialize', INIT_PARAMS(asked));
        assert.equal(init.result?.protocolVersion, answered, `asked ${asked}: ${JSON.stringify(init)}`);
      } finally {
        await server.kill();
      }
    }
  });

  test('one tool per command path, each with a description and a compilable object schema', () => {
    assert.deepEqual(tools.map((t) => t.name).sort(), [...TOOL_NAMES].sort());
    const ajv = new AjvJsonSchemaValidator();
    for (const tool of tools) {
      assert.ok(tool.description?.trim(), `${tool.name} has a description`);
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      assert.doesNotThrow(() => ajv.getValidator(tool.inputSchema), `${tool.name}'s inputSchema compiles`);
    }
  });

  test('positional arguments are named as in the use line and required only when they must be given', () => {
    const cases = [
      // tool, argument, type, required
      ['job_status', 'job-id', 'string', true],
      ['job_wait', 'job-id', 'string', true],
      ['job_download', 'job-id', 'string', true],
      ['job_wait_many', 'job-id', 'array', true],
      ['models_info', 'model_key', 'string', true],
      ['layers', 'image', 'string', true],
      // The use lines show these three as optional, but without one `image`
      // and `video` only print their help and `scrape` fails (a lip-sync
      // video gives an empty prompt and its input in set).
      ['image', 'prompt', 'string', true],
      ['video', 'prompt', 'string', true],
      ['scrape', 'url', 'string', true],
      // The canvas can come from --canvas or the environment instead.
      ['canvas_inspect', 'canvas-id', 'string', false],
    ];
    for (const [name, arg, type, required] of cases) {
      const schema = tools.find((t) => t.name === name).inputSchema;
      assert.equal(schema.properties?.[arg]?.type, type, `${name}.${arg}: ${JSON.stringify(schema.properties?.[arg])}`);
      assert.equal((schema.required ?? []).includes(arg), required, `${name} requires ${arg}: ${required}`);
    }
  });

  test('job_wait and job_wait_many: flag types, duration patterns, the array of job IDs', () => {
    const byName = Object.fromEntries(tools.map((t) => [t.name, t.inputSchema]));
    const wait = byName.job_wait;
    for (const flag of ['timeout', 'poll-interval']) {
      assert.equal(wait.properties[flag]?.type, 'string', `job_wait.${flag}`);
      assert.equal(typeof wait.properties[flag].pattern, 'string', `job_wait.${flag} has a pattern`);
    }
    assert.equal(wait.properties.download?.type, 'boolean');
    assert.equal(wait.properties.overwrite?.type, 'boolean');
    assert.equal(wait.properties.output?.type, 'string');
    const many = byName.job_wait_many.properties['job-id'];
    assert.equal(many.items?.type, 'string');
    assert.equal(many.minItems, 1);
    assert.equal(byName.job_wait_many.properties['download-dir']?.type, 'string');

    // The schemas as a client validates arguments with them.
    const ajv = new AjvJsonSchemaValidator();
    const validWait = ajv.getValidator(wait);
    const validMany = ajv.getValidator(byName.job_wait_many);
    const cases = [
      [validWait, { 'job-id': 'gen_1' }, true],
      [validWait, { 'job-id': 'gen_1', timeout: '5s' }, true],
      [validWait, { 'job-id': 'gen_1', timeout: '1m30s', 'poll-interval': '500ms' }, true],
      [validWait, { 'job-id': 'gen_1', timeout: 'soon' }, false],
      [validWait, { 'job-id': 'gen_1', timeout: '5 minutes' }, false],
      [validWait, { 'job-id': 'gen_1', timeout: 300 }, false],
      [validWait, { timeout: '5s' }, false],
      [validWait, { 'job-id': 'gen_1', download: 'yes' }, false],
      [validMany, { 'job-id': ['gen_1'] }, true],
      [validMany, { 'job-id': ['gen_1', 'gen_2'] }, true],
      [validMany, { 'job-id': [] }, false],
      [validMany, { 'job-id': 'gen_1' }, false],
      [validMany, { 'job-id': [7] }, false],
    ];
    for (const [validate, args, valid] of cases) {
      assert.equal(validate(args).valid, valid, `${JSON.stringify(args)}: ${validate(args).errorMessage}`);
    }
  });

  test('readOnlyHint is true exactly for the tools that change nothing', () => {
    const readOnly = new Set(['job_status', 'job_list', 'models_list', 'models_info', 'models_params',
      'image_models', 'video_models', 'history_list', 'history_get', 'canvas_inspect']);
    for (const tool of tools) {
      assert.equal(tool.annotations?.readOnlyHint, readOnly.has(tool.name),
        `${tool.name}: annotations ${JSON.stringify(tool.annotations)}`);
    }
  });
});

describe('a job from start to downloaded file', () => {
  const fx = sessionFixture(3, 'job');
  let jobId;

  test('image starts a job; its document is both the text and the structured content', { timeout: TEST_TIMEOUT_MS }, async () => {
    const result = await fx.session.call('image', { prompt: 'a red fox in the snow' });
    assert.notEqual(result.isError, true, textOf(result) + fx.session.context());
    const doc = JSON.parse(textOf(result));
    assert.deepEqual(result.structuredContent, doc);
    assert.equal(doc.success, true);
    assert.match(doc.job_id, /^\S+$/);
    assert.deepEqual(resourceLinks(result), [], 'starting a job writes no file');
    jobId = doc.job_id;
  });

  test('job_wait reports progress at every poll and ends when the job succeeds', { timeout: TEST_TIMEOUT_MS }, async () => {
    assert.ok(jobId, 'the image call gave a job ID');
    const progress = [];
    const start = performance.now();
    const result = await fx.session.call('job_wait', { 'job-id': jobId, 'poll-interval': '1s', timeout: '30s' },
      { onprogress: (p) => progress.push({ at: performance.now() - start, ...p }) });
    const took = performance.now() - start;
    assert.notEqual(result.isError, true, textOf(result) + fx.session.context());
    assert.equal(result.structuredContent?.data?.status, 'succeeded', textOf(result));
    // A 3 s job polled every second: a notification at each poll.
    assert.ok(progress.length >= 2, `progress notifications: ${JSON.stringify(progress)}`);
    for (let i = 1; i < progress.length; i++) {
      assert.ok(progress[i].progress > progress[i - 1].progress, `progress grows strictly: ${JSON.stringify(progress)}`);
    }
    for (const p of progress) {
      assert.ok(String(p.message).includes(jobId), `the message names the job: ${JSON.stringify(p)}`);
    }
    // The job was started a moment ago and takes 3 s on the stand-in.
    assert.ok(took >= 1500 && took < 7000, `job_wait took ${Math.round(took)} ms`);
  });

  test('job_download writes the whole file and links it by an absolute file URI', { timeout: TEST_TIMEOUT_MS }, async () => {
    assert.ok(jobId, 'the image call gave a job ID');
    const dir = scratchDir('download');
    const target = path.join(dir, 'fox.png');
    const result = await fx.session.call('job_download', { 'job-id': jobId, output: target });
    assert.notEqual(result.isError, true, textOf(result) + fx.session.context());
    const links = resourceLinks(result);
    assert.equal(links.length, 1, JSON.stringify(result.content));
    const [link] = links;
    assert.match(link.uri, /^file:\/\/\//);
    const file = fileURLToPath(link.uri);
    assert.ok(path.isAbsolute(file));
    assert.equal(file, target);
    assert.equal(link.name, 'fox.png');
    assert.equal(link.mimeType, 'image/png');
    assert.equal(link.blob, undefined, 'a link, never the bytes');
    const bytes = fs.readFileSync(file);
    assert.deepEqual(bytes.subarray(0, 8), PNG_SIGNATURE);
    const doc = JSON.parse(textOf(result));
    if (doc.size_bytes !== undefined) assert.equal(bytes.length, doc.size_bytes);
    if (link.size !== undefined) assert.equal(bytes.length, link.size);
    assert.deepEqual(listDir(dir), ['fox.png'], 'nothing else, no temporary file, is left');
  });
  test('job_wait_many with download links every file it wrote', { timeout: TEST_TIMEOUT_MS }, async () => {
    const jobs = [];
    for (const prompt of ['a harbour at dawn', 'a harbour at night']) {
      const started = await fx.session.call('image', { prompt });
      assert.notEqual(started.isError, true, textOf(started));
      jobs.push(started.structuredContent.job_id);
    }
    const dir = path.join(scratchDir('many'), 'out');
    const result = await fx.session.call('job_wait_many',
      { 'job-id': jobs, download: true, 'download-dir': dir, 'poll-interval': '1s', timeout: '30s' });
    assert.notEqual(result.isError, true, textOf(result) + fx.session.context());
    const links = resourceLinks(result);
    assert.equal(links.length, jobs.length, JSON.stringify(result.content));
    const files = links.map((l) => fileURLToPath(l.uri));
    for (const [i, file] of files.entries()) {
      assert.equal(path.dirname(file), dir);
      assert.equal(links[i].name, path.basename(file));
      assert.equal(links[i].mimeType, 'image/png');
      assert.deepEqual(fs.readFileSync(file).subarray(0, 8), PNG_SIGNATURE, file);
    }
    assert.deepEqual(listDir(dir), files.map((f) => path.basename(f)).sort(), 'the linked files and nothing else');
  });
});

describe('cancellation and concurrency on long jobs', () => {
  const fx = sessionFixture(60, 'long');

  async function startJob(s) {
    const result = await s.call('image', { prompt: 'a lighthouse at dusk' });
    assert.notEqual(result.isError, true, textOf(result) + s.context());
    return result.structuredContent.job_id;
  }

  // A job_wait with download cancelled at two points: while it polls a
  // running job, and when the download has written part of the file (the
  // stand-in sends the first 20000 bytes of the seeded image, then stalls).
  const cancelCases = [
    {
      when: 'while its job runs',
      prepare: async () => ({ jobId: await startJob(fx.session), ready: 'progress' }),
    },
    {
      when: 'part-way through its download',
      prepare: async () => {
        await fx.standin.control('POST', 'faults', { path: '/storage/*', drop_after_bytes: 20000, stall_ms: 60000 });
        return { jobId: 'gen_seed_hero', ready: 'partial file' };
      },
    },
  ];
  for (const { when, prepare } of cancelCases) {
    test(`a job_wait with download cancelled ${when} stops, leaves no file and is never answered`, { timeout: TEST_TIMEOUT_MS }, async () => {
      const { jobId, ready } = await prepare();
      try {
        const dir = scratchDir('cancel');
        const target = path.join(dir, 'lighthouse.png');
        const abort = new AbortController();
        let firstProgress;
        const polled = new Promise((resolve) => { firstProgress = resolve; });
        const call = fx.session.call('job_wait',
          { 'job-id': jobId, download: true, output: target, 'poll-interval': '1s', timeout: '5m' },
          { signal: abort.signal, onprogress: firstProgress });
        const outcome = call.then((r) => `answered: ${JSON.stringify(r)}`, (e) => e);
        // The first poll's notification shows the call is running on the
        // server; a temporary file, that the download is under way.
        const readiness = ready === 'progress' ? polled.then(() => 'ready') : waitForEntry(dir, 10_000).then(() => 'ready');
        const first = await Promise.race([readiness, outcome]);
        assert.equal(first, 'ready', `job_wait ended before it could be cancelled ${when}: ${first}${fx.session.context()}`);
        const partial = listDir(dir);
        const request = fx.session.sent.find((m) => m.method === 'tools/call' && m.params.arguments.output === target);
        abort.abort('the user cancelled');
        const rejected = await outcome;
        assert.ok(rejected instanceof Error, `the SDK settles the call as cancelled: ${rejected}`);
        assert.ok(fx.session.sent.some((m) => m.method === 'notifications/cancelled' && m.params.requestId === request.id),
          'the client sent notifications/cancelled for the call');

        // Whatever the server would send for the call arrives within this.
        await sleep(2500);
        const answers = fx.session.received.filter((m) => m.id === request.id && !('method' in m));
        assert.deepEqual(answers, [], 'no response is sent for a cancelled call');
        assert.ok(!fx.session.errors.some((e) => /unknown message ID/.test(String(e))), fx.session.context());
        assert.deepEqual(listDir(dir), [], `no file and no temporary file (before the cancellation: ${partial.join(', ')})`);

        const start = performance.now();
        const status = await fx.session.call('job_status', { 'job-id': jobId });
        assert.ok(performance.now() - start < 2000, 'the server answers at once after a cancellation');
        assert.notEqual(status.isError, true, textOf(status));
      } finally {
        await fx.standin.control('DELETE', 'faults');
      }
    });
  }

  test('a wait between distant polls still reports progress at least every 10 s', { timeout: TEST_TIMEOUT_MS }, async () => {
    const jobId = await startJob(fx.session);
    const at = [];
    const start = performance.now();
    const result = await fx.session.call('job_wait', { 'job-id': jobId, 'poll-interval': '1m', timeout: '11s' },
      { timeout: 20_000, onprogress: () => at.push(performance.now() - start) });
    const end = performance.now() - start;
    assert.equal(result.structuredContent?.error?.code, 'TIMEOUT', textOf(result));
    assert.ok(end >= 10_900 && end < 14_000, `an 11 s wait took ${Math.round(end)} ms`);
    assert.ok(at.length >= 2, `notifications at ${at.map(Math.round).join(', ')} ms`);
    const gaps = [at[0], ...at.slice(1).map((t, i) => t - at[i]), end - at[at.length - 1]];
    assert.ok(Math.max(...gaps) <= 10_500, `notifications at ${at.map(Math.round).join(', ')} ms of ${Math.round(end)}`);
  });

  test('four job_wait calls run at once, and job_status is not queued behind them', { timeout: TEST_TIMEOUT_MS }, async () => {
    const jobs = [];
    for (let i = 0; i < 4; i++) jobs.push(await startJob(fx.session));
    // Each wait ends at its own 2 s timeout: together about 2 s, one after
    // another 8 s.
    const start = performance.now();
    const waits = jobs.map((id) => fx.session.call('job_wait', { 'job-id': id, timeout: '2s', 'poll-interval': '1s' })
      .then((result) => ({ result, at: performance.now() - start })));
    await sleep(500);
    const statusStart = performance.now();
    const status = await fx.session.call('job_status', { 'job-id': jobs[0] });
    const statusAt = performance.now() - start;
    const statusTook = performance.now() - statusStart;
    const done = await Promise.all(waits);
    for (const { result } of done) {
      assert.equal(result.isError, true, 'a wait past its timeout is an error');
      assert.equal(result.structuredContent?.error?.code, 'TIMEOUT', textOf(result));
    }
    const last = Math.max(...done.map((d) => d.at));
    assert.ok(last >= 1900 && last < 4500, `four 2 s waits took ${Math.round(last)} ms together`);
    assert.notEqual(status.isError, true, textOf(status));
    assert.ok(statusTook < 1000, `job_status during the waits took ${Math.round(statusTook)} ms`);
    assert.ok(statusAt < Math.min(...done.map((d) => d.at)), 'job_status answered before the waits ended');
  });

  test('end of input or a signal cancels the call in flight, leaves no file and ends the server', { timeout: TEST_TIMEOUT_MS }, async () => {
    const jobId = await startJob(fx.session);
    const cases = [
      ['end of input', (server) => server.child.stdin.end()],
      ['SIGTERM', (server) => server.child.kill('SIGTERM')],
      ['SIGINT', (server) => server.child.kill('SIGINT')],
    ];
    for (const [how, stop] of cases) {
      const dir = scratchDir('stop');
      const server = rawServer(clientEnv(fx.standin, path.join(dir, 'home')), dir);
      try {
        await server.request(1, 'initialize', INIT_PARAMS('2025-11-25'));
        server.send({ method: 'notifications/initialized' });
        server.send({ id: 2, method: 'tools/call', params: {
          name: 'job_wait', _meta: { progressToken: 'p' },
          arguments: { 'job-id': jobId, download: true, output: path.join(dir, 'out.png'), 'poll-interval': '1s' },
        } });
        await server.waitFor((m) => m.method === 'notifications/progress', CALL_TIMEOUT_MS, 'a progress notification');
        const start = performance.now();
        stop(server);
        const deadline = sleep(5000).then(() => 'still running');
        const exit = await Promise.race([server.exited, deadline]);
        assert.notEqual(exit, 'still running', `${how}: the server did not exit within 5 s\n${server.stderr()}`);
        assert.deepEqual(exit, { code: 0, signal: null }, `${how}: exit ${JSON.stringify(exit)}\n${server.stderr()}`);
        assert.ok(performance.now() - start < 3000, `${how}: exit took ${Math.round(performance.now() - start)} ms`);
        assert.equal(server.messages.find((m) => m.id === 2), undefined, `${how}: no response for the call in flight`);
        assert.deepEqual(listDir(dir).filter((n) => n !== 'home'), [], `${how}: no file and no temporary file`);
      } finally {
        await server.kill();
      }
    }
  });
});

describe('errors a client gets', () => {
  const fx = sessionFixture(3, 'errors');

  test('an unknown tool or a bad argument is a -32602 error that names it', { timeout: TEST_TIMEOUT_MS }, async () => {
    const cases = [
      // tool, arguments, the name the message must hold
      ['no_such_tool', {}, 'no_such_tool'],
      ['job_status', {}, 'job-id'],
      ['job_status', { 'job-id': 7 }, 'job-id'],
      ['job_status', { 'job-id': 'gen_1', colour: 'red' }, 'colour'],
      ['job_wait', { 'job-id': 'gen_1', download: 'yes' }, 'download'],
      ['job_wait', { 'job-id': 'gen_1', timeout: 30 }, 'timeout'],
      ['job_wait_many', { 'job-id': 'gen_1' }, 'job-id'],
    ];
    for (const [name, args, named] of cases) {
      const what = `${name} ${JSON.stringify(args)}`;
      await assert.rejects(fx.session.call(name, args), (e) => {
        assert.ok(e instanceof McpError, `${what}: ${e}`);
        assert.equal(e.code, ErrorCode.InvalidParams, `${what}: ${e.message}`);
        assert.ok(e.message.includes(named), `${what}: the message names ${named}: ${e.message}`);
        return true;
      }, what);
    }
    // None of that stopped the server.
    assert.deepEqual(await fx.session.client.ping({ timeout: CALL_TIMEOUT_MS }), {});
  });

  test('a command that fails is a result with isError and its error document', { timeout: TEST_TIMEOUT_MS }, async () => {
    const result = await fx.session.call('job_status', { 'job-id': 'gen_does_not_exist' });
    assert.equal(result.isError, true, textOf(result));
    const doc = JSON.parse(textOf(result));
    assert.deepEqual(result.structuredContent, doc);
    assert.equal(doc.success, false);
    assert.equal(doc.error?.code, 'NOT_FOUND');
  });
});

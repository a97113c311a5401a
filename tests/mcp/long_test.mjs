// Long work through `quorvel mcp` for a client that cuts calls off: the
// official SDK client at its default options, but with a call time-out of a
// few seconds standing in for its 60 s, against a server whose bound
// (--answer-within) is shorter than that and jobs a few times longer. An
// agent loop (call, read the result, make the call it names) waits the job
// out and downloads it; nothing is lost or downloaded twice.
//
//   QUORVEL_BIN=build/quorvel STANDIN_BIN=build/quorvel-standin node --test tests/mcp/long_test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';
import {
  CONNECT_TIMEOUT_MS, PNG_SIGNATURE, QUORVEL_BIN, clientEnv, familyTools, listDir, scratchDir, sleep, startStandin, track,
} from './lib.mjs';

const TEST_TIMEOUT_MS = 60_000;
// The client gives up on a call after this long, as the SDK's default does
// after 60 s: no call below may take it.
const CLIENT_TIMEOUT_MS = 3_000;

async function openSession(standin, name, serverArgs) {
  const dir = scratchDir(name);
  const env = clientEnv(standin, path.join(dir, 'home'));
  const transport = new StdioClientTransport({
    command: QUORVEL_BIN, args: ['mcp', ...serverArgs], env, cwd: dir, stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.setEncoding('utf8');
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'quorvel-mcp-long-tests', version: '1.0.0' });
  await client.connect(transport, { timeout: CONNECT_TIMEOUT_MS });
  const untrack = track(transport.pid);
  return {
    client,
    cwd: dir,
    // Default request options but the short time-out.
    call(name, args) {
      return client.callTool({ name, arguments: args }, undefined, { timeout: CLIENT_TIMEOUT_MS });
    },
    context: () => `\nserver stderr:\n${stderr}`,
    async close() {
      await client.close();
      untrack();
    },
  };
}

// What an agent does: make the call, and while the result says the work is
// not done, make the call it names. Returns the final result and every
// answer on the way.
async function agentLoop(session, tool, args, maxRounds = 40) {
  const rounds = [];
  let call = { tool, arguments: args };
  for (let i = 0; i < maxRounds; i++) {
    const start = performance.now();
    const result = await session.call(call.tool, call.arguments);
    rounds.push({ result, took: performance.now() - start });
    const doc = result.structuredContent;
    if (doc?.done !== false) return { result, rounds };
    assert.notEqual(result.isError, true, `an answer at the bound is not an error: ${JSON.stringify(result)}`);
    assert.deepEqual(JSON.parse(result.content[0].text), doc, 'the text is the structured document');
    assert.equal(doc.next?.length, 1, JSON.stringify(doc));
    call = doc.next[0];
  }
  throw new Error(`still not done after ${maxRounds} rounds`);
}

// A stand-in whose jobs take jobSeconds and a session on it with these
// server arguments, for the tests of a describe block.
function sessionFixture(jobSeconds, name, serverArgs) {
  const fx = {};
  before(async () => {
    fx.standin = await startStandin(jobSeconds);
    fx.session = await openSession(fx.standin, name, serverArgs);
  }, { timeout: TEST_TIMEOUT_MS });
  after(async () => {
    await fx.session?.close();
    await fx.standin?.stop();
  });
  return fx;
}

function storageGets(requests) {
  return requests.filter((r) => r.method === 'GET' && r.path.startsWith('/storage/'));
}

describe('calls that wait answer before the client gives up', () => {
  const fx = sessionFixture(8, 'long', ['--answer-within', '1s']);

  test('an agent loop waits out an 8 s job and downloads it, with 3 s client time-outs', { timeout: TEST_TIMEOUT_MS }, async () => {
    const started = await fx.session.call('image', { prompt: 'a glacier at noon' });
    assert.notEqual(started.isError, true, JSON.stringify(started) + fx.session.context());
    const jobId = started.structuredContent.job_id;
    const dir = scratchDir('loop');
    const target = path.join(dir, 'glacier.png');
    await fx.standin.control('DELETE', 'requests');
    const args = { 'job-id': jobId, download: true, output: target, 'poll-interval': '1s' };
    const { result, rounds } = await agentLoop(fx.session, 'job_wait', args);

    assert.ok(rounds.length >= 4, `an 8 s job with a 1 s bound takes several rounds: ${rounds.length}`);
    for (const { result: r, took } of rounds.slice(0, -1)) {
      const doc = r.structuredContent;
      assert.deepEqual(doc.next, [{ tool: 'job_wait', arguments: args }], 'the same tool, the same arguments');
      assert.equal(doc.success, true);
      assert.ok(doc.status.includes(jobId), `the status so far names the job: ${doc.status}`);
      assert.ok(took < CLIENT_TIMEOUT_MS, `an answer took ${Math.round(took)} ms`);
    }
    // The waited time is the work's, across rounds.
    const waited = rounds.slice(0, -1).map((r) => r.result.structuredContent.waited);
    assert.notEqual(waited[waited.length - 1], waited[0], `waited grows: ${waited.join(', ')}`);

    assert.notEqual(result.isError, true, JSON.stringify(result) + fx.session.context());
    assert.equal(result.structuredContent?.data?.status, 'succeeded', JSON.stringify(result.structuredContent));
    const links = result.content.filter((c) => c.type === 'resource_link');
    assert.equal(links.length, 1, JSON.stringify(result.content));
    assert.equal(fileURLToPath(links[0].uri), target);
    assert.deepEqual(fs.readFileSync(target).subarray(0, 8), PNG_SIGNATURE);
    assert.deepEqual(listDir(dir), ['glacier.png'], 'the file and nothing else');
    const { requests } = await fx.standin.control('GET', 'requests');
    assert.equal(storageGets(requests).length, 1, `downloaded once: ${JSON.stringify(storageGets(requests))}`);
  });

  test('a download slower than the bound goes on across calls and fetches the file once', { timeout: TEST_TIMEOUT_MS }, async () => {
    await fx.standin.control('POST', 'faults', { path: '/storage/*', delay_ms: 3500, count: 1 });
    try {
      await fx.standin.control('DELETE', 'requests');
      const dir = scratchDir('slow');
      const target = path.join(dir, 'hero.png');
      const { result, rounds } = await agentLoop(fx.session, 'job_download', { 'job-id': 'gen_seed_hero', output: target });
      assert.ok(rounds.length >= 2, `a 3.5 s download with a 1 s bound answers on the way: ${rounds.length} round(s)`);
      assert.notEqual(result.isError, true, JSON.stringify(result) + fx.session.context());
      assert.deepEqual(fs.readFileSync(target).subarray(0, 8), PNG_SIGNATURE);
      assert.deepEqual(listDir(dir), ['hero.png']);
      const { requests } = await fx.standin.control('GET', 'requests');
      assert.equal(storageGets(requests).length, 1, `downloaded once: ${JSON.stringify(storageGets(requests))}`);
    } finally {
      await fx.standin.control('DELETE', 'faults');
    }
  });

  test('a call that took the work up and is cancelled stops it: no file, and the next call starts afresh', { timeout: TEST_TIMEOUT_MS }, async () => {
    const started = await fx.session.call('image', { prompt: 'a fog bank' });
    const jobId = started.structuredContent.job_id;
    const dir = scratchDir('cancel-resumed');
    const target = path.join(dir, 'fog.png');
    const args = { 'job-id': jobId, download: true, output: target, 'poll-interval': '500ms' };
    const first = await fx.session.call('job_wait', args);
    assert.equal(first.structuredContent?.done, false, JSON.stringify(first));
    const abort = new AbortController();
    const resumed = fx.session.client.callTool({ name: 'job_wait', arguments: args }, undefined,
      { timeout: CLIENT_TIMEOUT_MS, signal: abort.signal }).then((r) => `answered: ${JSON.stringify(r)}`, (e) => e);
    await sleep(300);
    abort.abort('the user cancelled');
    assert.ok((await resumed) instanceof Error, 'the SDK settles the call as cancelled');
    // Past the job's end: a download that went on would have written the file.
    await sleep(9000);
    assert.deepEqual(listDir(dir), [], 'the cancelled work wrote nothing');
    await fx.standin.control('DELETE', 'requests');
    const again = await agentLoop(fx.session, 'job_wait', args);
    assert.equal(again.result.structuredContent?.data?.status, 'succeeded', JSON.stringify(again.result));
    assert.deepEqual(listDir(dir), ['fog.png']);
    const { requests } = await fx.standin.control('GET', 'requests');
    assert.ok(requests.some((r) => r.path.includes(jobId) && !r.path.startsWith('/storage/')),
      'the next call asked the service afresh');
  });

  test('work that ends while nobody waits is kept for the next call, and not done again', { timeout: TEST_TIMEOUT_MS }, async () => {
    await fx.standin.control('POST', 'settings', { job_seconds: 2 });
    try {
      const started = await fx.session.call('image', { prompt: 'a quiet pond' });
      const jobId = started.structuredContent.job_id;
      const dir = scratchDir('kept');
      const target = path.join(dir, 'pond.png');
      const args = { 'job-id': jobId, download: true, output: target, 'poll-interval': '500ms' };
      const first = await fx.session.call('job_wait', args);
      assert.equal(first.structuredContent?.done, false, JSON.stringify(first));
      // The job ends and the file is written meanwhile.
      const deadline = Date.now() + 20_000;
      while (!listDir(dir).includes('pond.png') && Date.now() < deadline) await sleep(100);
      await sleep(300);
      await fx.standin.control('DELETE', 'requests');
      const start = performance.now();
      const again = await fx.session.call('job_wait', args);
      assert.ok(performance.now() - start < 1000, 'the kept answer comes at once');
      assert.notEqual(again.isError, true, JSON.stringify(again) + fx.session.context());
      assert.equal(again.structuredContent?.data?.status, 'succeeded');
      assert.equal(again.content.filter((c) => c.type === 'resource_link').length, 1);
      const { requests } = await fx.standin.control('GET', 'requests');
      assert.deepEqual(requests, [], 'the kept answer asks the service nothing');
      // Taken once: the call after starts afresh, and finds the file there.
      const third = await fx.session.call('job_wait', { ...args, 'answer-within': '0' });
      assert.equal(third.isError, true, 'a second download to the same path is refused');
      assert.equal(third.structuredContent?.error?.code, 'VALIDATION_ERROR', JSON.stringify(third.structuredContent));
    } finally {
      await fx.standin.control('POST', 'settings', { job_seconds: 8 });
    }
  });
});

describe('follow-ups are tool calls', () => {
  const fx = sessionFixture(2, 'next', ['--answer-within', '1s']);

  test('the image result names job_wait in next; made as given, twice, it saves the file where download_command says', { timeout: TEST_TIMEOUT_MS }, async () => {
    const started = await fx.session.call('image', { prompt: 'a lantern on a pier' });
    const doc = started.structuredContent;
    assert.deepEqual(JSON.parse(started.content[0].text), doc, 'the text carries next too');
    const tools = doc.next.map((c) => c.tool);
    assert.deepEqual(tools, ['job_status', 'job_download', 'job_wait', 'history_pending'], JSON.stringify(doc.next));
    const wait = doc.next[tools.indexOf('job_wait')];
    // The same file the shell line names: `-o <path>` of download_command.
    const target = wait.arguments.output;
    assert.ok(doc.download_command.includes(target), `${doc.download_command} names ${target}`);
    assert.equal(wait.arguments['job-id'], doc.job_id);
    // Relative to the server's working directory.
    const file = path.resolve(fx.session.cwd, target);
    for (const round of [1, 2]) {
      const { result } = await agentLoop(fx.session, wait.tool, wait.arguments);
      assert.notEqual(result.isError, true, `round ${round}: ${JSON.stringify(result)}${fx.session.context()}`);
      assert.equal(result.structuredContent?.data?.status, 'succeeded');
      assert.deepEqual(fs.readFileSync(file).subarray(0, 8), PNG_SIGNATURE, `round ${round}`);
    }
    const status = await fx.session.call(doc.next[0].tool, doc.next[0].arguments);
    assert.equal(status.structuredContent?.data?.status, 'succeeded', JSON.stringify(status));
  });

  test('every tool whose result is a JSON document has an output schema its documents conform to', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { tools } = await fx.session.client.listTools(undefined, { timeout: CLIENT_TIMEOUT_MS });
    const text = new Set(['models_list', 'models_info']);
    const ajv = new AjvJsonSchemaValidator();
    const validators = {};
    for (const tool of tools) {
      assert.equal(tool.outputSchema !== undefined, !text.has(tool.name), `${tool.name} has an output schema`);
      if (tool.outputSchema) validators[tool.name] = ajv.getValidator(tool.outputSchema);
    }
    // Documents of every kind a call answers with, as the server sent them
    // (the SDK client also refuses a result whose document does not conform).
    const started = await fx.session.call('image', { prompt: 'a kite over dunes' });
    const jobId = started.structuredContent.job_id;
    const atBound = await fx.session.call('job_wait', { 'job-id': jobId, 'answer-within': '100ms' });
    const waited = await fx.session.call('job_wait', { 'job-id': jobId, 'poll-interval': '500ms', 'answer-within': '0' });
    const failed = await fx.session.call('job_status', { 'job-id': 'gen_does_not_exist' });
    const listed = await fx.session.call('job_list', { limit: 1 });
    const docs = [['image', started], ['job_wait', atBound], ['job_wait', waited], ['job_status', failed],
      ['job_list', listed]];
    assert.equal(atBound.structuredContent.done, false);
    assert.equal(failed.isError, true);
    for (const [tool, result] of docs) {
      const v = validators[tool](result.structuredContent);
      assert.ok(v.valid, `${tool}: ${v.errorMessage}: ${JSON.stringify(result.structuredContent)}`);
    }
    // The schemas say something: documents of the wrong shape fail them.
    const wrong = [
      ['job_status', { data: {} }],
      ['job_status', { success: 'yes' }],
      ['job_status', { success: false, error: { code: 'OOPS', message: 'x' } }],
      ['job_wait', { success: true, done: 'no' }],
      ['image', { success: true, next: [{ tool: 'job_wait' }] }],
      ['job_list', { next: 'job_list' }],
    ];
    for (const [tool, doc] of wrong) assert.equal(validators[tool](doc).valid, false, `${tool}: ${JSON.stringify(doc)}`);
  });

  test('--tools keeps the list to the families named', { timeout: TEST_TIMEOUT_MS }, async () => {
    const session = await openSession(fx.standin, 'toolsets', ['--tools', 'job,layers']);
    try {
      const { tools } = await session.client.listTools(undefined, { timeout: CLIENT_TIMEOUT_MS });
      assert.deepEqual(tools.map((t) => t.name), familyTools('job', 'layers'));
      assert.ok(tools.some((t) => t.name === 'job_wait_many') && tools.some((t) => t.name === 'layers'));
      await assert.rejects(session.call('image', { prompt: 'x' }),
        (e) => e instanceof McpError && e.code === ErrorCode.InvalidParams && e.message.includes('image'));
    } finally {
      await session.close();
    }
  });
});

describe('the bound of one call', () => {
  const fx = sessionFixture(2, 'bound', []);

  test('"answer-within" sets it per call, "0" waits to the end, and the next call carries no bound', { timeout: TEST_TIMEOUT_MS }, async () => {
    const started = await fx.session.call('image', { prompt: 'a red kite' });
    const jobId = started.structuredContent.job_id;
    const short = await fx.session.call('job_wait', { 'job-id': jobId, 'poll-interval': '500ms', 'answer-within': '300ms' });
    assert.equal(short.structuredContent?.done, false, JSON.stringify(short));
    assert.deepEqual(short.structuredContent.next[0].arguments, { 'job-id': jobId, 'poll-interval': '500ms' });
    // The server's own bound is 45 s: this one waits the job out.
    const rest = await fx.session.call('job_wait', { ...short.structuredContent.next[0].arguments, 'answer-within': '0' });
    assert.equal(rest.structuredContent?.data?.status, 'succeeded', JSON.stringify(rest));
  });

  test('a bad bound is an invalid-params error that names it', { timeout: TEST_TIMEOUT_MS }, async () => {
    for (const bad of ['soon', 30, '-1s']) {
      await assert.rejects(fx.session.call('job_wait', { 'job-id': 'gen_1', 'answer-within': bad }), (e) => {
        assert.ok(e instanceof McpError, String(e));
        assert.equal(e.code, ErrorCode.InvalidParams, e.message);
        assert.ok(e.message.includes('answer-within'), e.message);
        return true;
      }, JSON.stringify(bad));
    }
    // Tools that answer at once have no bound to set.
    await assert.rejects(fx.session.call('job_status', { 'job-id': 'gen_1', 'answer-within': '1s' }),
      (e) => e instanceof McpError && e.code === ErrorCode.InvalidParams && e.message.includes('answer-within'));
  });
});

// `quorvel mcp` driven by the MCP Inspector's command-line mode, a client
// that knows nothing of this project: it lists the tools and calls
// models_list, whose text must be the document `quorvel models list` prints.
//
//   QUORVEL_BIN=build/quorvel STANDIN_BIN=build/quorvel-standin node --test tests/mcp/inspector_test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { QUORVEL_BIN, TOOL_NAMES, clientEnv, runGroup, scratchDir, startStandin } from './lib.mjs';

const INSPECTOR = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules', '.bin', 'mcp-inspector');
// One Inspector run starts two node processes and the server: a few hundred
// milliseconds here, far less than this.
const RUN_TIMEOUT_MS = 15_000;

describe('MCP Inspector CLI', () => {
  let standin;
  let dir;
  let env;
  before(async () => {
    standin = await startStandin(3);
    dir = scratchDir('inspector');
    env = clientEnv(standin, path.join(dir, 'home'));
  });
  after(async () => {
    await standin?.stop();
  });

  async function inspect(...args) {
    const run = await runGroup(INSPECTOR, ['--cli', QUORVEL_BIN, 'mcp', ...args], { env, cwd: dir, timeoutMs: RUN_TIMEOUT_MS });
    assert.equal(run.code, 0, `mcp-inspector ${args.join(' ')} exited ${run.code}\nstdout: ${run.stdout}\nstderr: ${run.stderr}`);
    try {
      return JSON.parse(run.stdout);
    } catch (e) {
      assert.fail(`mcp-inspector printed no JSON document (${e.message}):\n${run.stdout}\nstderr: ${run.stderr}`);
    }
  }

  test('tools/list lists every tool, job_wait among them', { timeout: RUN_TIMEOUT_MS * 2 }, async () => {
    const { tools } = await inspect('--method', 'tools/list');
    const names = tools.map((t) => t.name);
    assert.ok(names.includes('job_wait'), `tools: ${names.join(', ')}`);
    assert.deepEqual([...names].sort(), [...TOOL_NAMES].sort());
  });

  test('models_list returns the model list document the CLI prints', { timeout: RUN_TIMEOUT_MS * 6 }, async () => {
    // Arguments as the Inspector passes them: strings converted by the
    // tool's schema (compact is a boolean).
    const cases = [
      [[], []],
      [['type=image'], ['--type', 'image']],
      [['type=video', 'compact=true'], ['--type', 'video', '--compact']],
    ];
    const texts = [];
    for (const [toolArgs, flags] of cases) {
      const what = `models_list ${toolArgs.join(' ')}`;
      const args = ['--method', 'tools/call', '--tool-name', 'models_list'];
      if (toolArgs.length) args.push('--tool-arg', ...toolArgs);
      const result = await inspect(...args);
      assert.notEqual(result.isError, true, `${what}: ${JSON.stringify(result)}`);
      assert.equal(result.content?.[0]?.type, 'text', `${what}: ${JSON.stringify(result)}`);
      // The list is text, not a JSON object: there is nothing to structure.
      assert.equal(result.structuredContent, undefined, what);
      const cli = await runGroup(QUORVEL_BIN, ['models', 'list', ...flags], { env, cwd: dir, timeoutMs: RUN_TIMEOUT_MS });
      assert.equal(cli.code, 0, `quorvel models list ${flags.join(' ')}: ${cli.stderr}`);
      assert.ok(cli.stdout.trim(), `quorvel models list ${flags.join(' ')} printed a list`);
      assert.equal(result.content[0].text, cli.stdout, what);
      texts.push(result.content[0].text);
    }
    // Each filter reached the command: three different lists.
    assert.equal(new Set(texts).size, cases.length);
  });
});

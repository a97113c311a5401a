// Shared pieces of the MCP client tests: the binaries under test, a private
// stand-in per test file, the environment `quorvel mcp` runs in, scratch
// directories, and process groups that are always ended, whatever a test does.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const QUORVEL_BIN = process.env.QUORVEL_BIN;
export const STANDIN_BIN = process.env.STANDIN_BIN;
if (!QUORVEL_BIN || !STANDIN_BIN) {
  throw new Error('QUORVEL_BIN and STANDIN_BIN must name the built quorvel and quorvel-standin');
}

// Every tool `quorvel mcp` offers, in its order: the names in the snapshot of
// the tool list (tools.snapshot.json, which a unit test compares with the
// list the binary builds), so a new tool is named in one place.
export const TOOL_NAMES = JSON.parse(
  fs.readFileSync(new URL('./tools.snapshot.json', import.meta.url), 'utf8')).map((t) => t.name);
if (TOOL_NAMES.length === 0) throw new Error('tools.snapshot.json lists no tool');

// The tools of the named families (a tool's family is the first word of its
// command), in the order of the whole list.
export function familyTools(...families) {
  return TOOL_NAMES.filter((name) => families.includes(name.split('_')[0]));
}

// The longest a request may take before the test gives up on it: every call
// the tests make answers within a few seconds, unless it says otherwise.
export const CALL_TIMEOUT_MS = 10_000;
// Starting the server and its handshake.
export const CONNECT_TIMEOUT_MS = 5_000;

// Children still alive when the test process leaves, for whatever reason, are
// killed: a stuck server must never outlive its test.
const children = new Set();
process.on('exit', () => {
  for (const child of children) {
    try {
      process.kill(child.group ? -child.pid : child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});
export function track(pid, group = false) {
  const entry = { pid, group };
  children.add(entry);
  return () => children.delete(entry);
}

const scratchRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-mcp-test.'));
process.on('exit', () => fs.rmSync(scratchRoot, { recursive: true, force: true }));

// A fresh directory below this file's scratch root.
export function scratchDir(name) {
  return fs.mkdtempSync(path.join(scratchRoot, `${name}.`));
}

function waitForLine(stream, pattern, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => {
      stream.off('data', onData);
      reject(new Error(`${what}: no line matching ${pattern} within ${timeoutMs} ms; got ${JSON.stringify(text)}`));
    }, timeoutMs);
    const onData = (chunk) => {
      text += chunk;
      const m = text.match(pattern);
      if (m) {
        clearTimeout(timer);
        stream.off('data', onData);
        resolve({ match: m, text });
      }
    };
    stream.setEncoding('utf8');
    stream.on('data', onData);
  });
}

// Starts a stand-in on a free port and returns its address, the variables its
// `use:` line prints, and stop().
export async function startStandin(jobSeconds) {
  const child = spawn(STANDIN_BIN, ['--port', '0', '--job-seconds', String(jobSeconds)], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const untrack = track(child.pid);
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(timer);
    }
    untrack();
  };
  try {
    const { match, text } = await waitForLine(child.stdout, /^use: export (.*)$/m, 10_000, 'quorvel-standin');
    child.stdout.resume();
    const url = text.split('\n')[0];
    const vars = {};
    for (const assignment of match[1].trim().split(/\s+/)) {
      const eq = assignment.indexOf('=');
      vars[assignment.slice(0, eq)] = assignment.slice(eq + 1);
    }
    if (vars.QUORVEL_API_URL !== url) {
      throw new Error(`quorvel-standin: use line ${JSON.stringify(match[0])} does not name ${url}`);
    }
    // The stand-in's control endpoints (/__control/...): injected faults.
    const control = async (method, route, body) => {
      const res = await fetch(`${url}/__control/${route}`, {
        method, headers: { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(5000),
      });
      const text = await res.text();
      if (res.status >= 300) throw new Error(`${method} /__control/${route}: ${res.status} ${text}`);
      return JSON.parse(text);
    };
    return { url, vars, stop, control, stderr: () => stderr };
  } catch (e) {
    await stop();
    e.message += `\nstand-in stderr: ${stderr}`;
    throw e;
  }
}

// The environment of `quorvel mcp` (and of the CLI run for comparison): this
// process's own, less anything that would point the client elsewhere, with a
// private HOME and the stand-in's variables. Sanitizer options pass through.
export function clientEnv(standin, home) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k.startsWith('QUORVEL_') || k === 'SSL_CERT_FILE' || k === 'SSL_CERT_DIR') continue;
    if (/^(https?|all)_proxy$/i.test(k)) continue;
    env[k] = v;
  }
  fs.mkdirSync(home, { recursive: true });
  return { ...env, HOME: home, XDG_CACHE_HOME: path.join(home, '.cache'), NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost', ...standin.vars };
}

// Runs a command in a process group of its own, with a deadline after which
// the whole group is killed and the promise rejects.
export function runGroup(command, args, { env, cwd, timeoutMs }) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, cwd, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    const untrack = track(child.pid, true);
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    }, timeoutMs);
    child.once('error', (e) => { clearTimeout(timer); untrack(); reject(e); });
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      // Whatever the command left behind in its group goes with it.
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
      untrack();
      if (timedOut) {
        reject(new Error(`${path.basename(command)} ${args.join(' ')}: no exit within ${timeoutMs} ms\n` +
          `stdout: ${stdout}\nstderr: ${stderr}`));
      } else {
        resolve({ code, signal, stdout, stderr });
      }
    });
  });
}

// The sorted names in a directory (none when it does not exist): a partial
// download or a leftover temporary file shows up here.
export function listDir(dir) {
  return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
}

export const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// Resolves once dir holds an entry, polling; rejects after timeoutMs.
export async function waitForEntry(dir, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const names = listDir(dir);
    if (names.length > 0) return names;
    if (Date.now() > deadline) throw new Error(`nothing appeared in ${dir} within ${timeoutMs} ms`);
    await sleep(20);
  }
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

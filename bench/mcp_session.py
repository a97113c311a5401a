#!/usr/bin/env python3
"""Drives `quorvel mcp` sessions for bench/mcp.sh.

The server is started directly (no shell in between), so the process whose
/proc/<pid>/status is read is the server itself. Every request is sent only
after the answer to the previous one has arrived, as an agent that waits for
each tool result does. Any answer that is not the expected result stops the
run with the offending line on standard error: a benchmark of a server that
answers wrongly measures nothing.

    mcp_session.py timing QUORVEL JOB_ID CALLS ROUNDS
        ROUNDS sessions (plus one not counted, to warm the caches) of CALLS
        job_status calls each. Prints one line:
          <session s> <calls s> <server user+sys s> <rounds>
        each the median over the rounds: the session runs from spawning the
        server to the last answer (start-up and initialize included), the
        calls from the first request to the last answer.

    mcp_session.py memory QUORVEL JOB_ID CALLS MODELS_EVERY
        One session of CALLS calls, each MODELS_EVERY-th one models_list, the
        others job_status. Prints "rss <calls> <VmRSS KiB> <VmHWM KiB>" after
        100 calls and at every tenth of the run past it, then
          end <VmHWM KiB> <ru_maxrss KiB> <calls s>

QV_MCP_ERA=modern speaks revision 2026-07-28 instead of 2025-11-25: the
session opens with server/discover instead of initialize, and every request
carries the protocol version and the client's capabilities in its _meta.
"""

import json
import os
import signal
import subprocess
import sys
import time

PROTOCOL = "2025-11-25"
MODERN = "2026-07-28"
MODERN_META = {
    "io.modelcontextprotocol/protocolVersion": MODERN,
    "io.modelcontextprotocol/clientCapabilities": {},
    "io.modelcontextprotocol/clientInfo": {"name": "quorvel-bench", "version": "1"},
}
CALL_TIMEOUT_S = 30
EXIT_TIMEOUT_S = 10


class Failure(Exception):
    pass


def shown(line):
    text = line.decode("utf-8", "replace").rstrip("\n")
    return text if len(text) <= 2000 else text[:2000] + "... (%d bytes)" % len(text)


def on_alarm(signum, frame):
    raise Failure("no answer within %d s" % CALL_TIMEOUT_S)


class Session:
    def __init__(self, quorvel, stderr):
        self.modern = os.environ.get("QV_MCP_ERA", "legacy") == "modern"
        self.proc = subprocess.Popen([quorvel, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
        self.next_id = 0
        self.stray = []  # lines that answered no request of ours

    def send(self, message):
        self.proc.stdin.write(json.dumps(message, separators=(",", ":")).encode() + b"\n")
        self.proc.stdin.flush()

    def request(self, method, params):
        self.next_id += 1
        rid = self.next_id
        if self.modern:
            params = dict(params, _meta=MODERN_META)
        signal.alarm(CALL_TIMEOUT_S)
        try:
            self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
            while True:
                line = self.proc.stdout.readline()
                if not line:
                    raise Failure("standard output closed before the answer to request %d (%s)" % (rid, method))
                try:
                    message = json.loads(line)
                except ValueError:
                    raise Failure("request %d (%s): a line that is not JSON: %s" % (rid, method, shown(line)))
                if isinstance(message, dict) and message.get("id") == rid:
                    return message, line
                self.stray.append(line)
        except Failure as e:
            raise Failure("request %d (%s): %s" % (rid, method, e)) from None
        finally:
            signal.alarm(0)

    def initialize(self):
        if self.modern:
            answer, line = self.request("server/discover", {})
            result = answer.get("result")
            if not isinstance(result, dict) or MODERN not in result.get("supportedVersions", []):
                raise Failure("server/discover: unexpected answer: " + shown(line))
            return
        answer, line = self.request("initialize", {
            "protocolVersion": PROTOCOL,
            "capabilities": {},
            "clientInfo": {"name": "quorvel-bench", "version": "1"},
        })
        result = answer.get("result")
        if not isinstance(result, dict) or result.get("protocolVersion") != PROTOCOL:
            raise Failure("initialize: unexpected answer: " + shown(line))
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def call(self, tool, arguments):
        return self.request("tools/call", {"name": tool, "arguments": arguments})

    def status(self, name):
        """The /proc/<pid>/status field NAME in KiB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for row in f:
                if row.startswith(name + ":"):
                    return int(row.split()[1])
        raise Failure("/proc/%d/status has no %s" % (self.proc.pid, name))

    def finish(self):
        """Closes standard input (the server must then exit 0 by itself) and
        returns the server's resource usage."""
        self.proc.stdin.close()
        deadline = time.monotonic() + EXIT_TIMEOUT_S
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                self.proc.kill()
                self.proc.wait()
                raise Failure("the server was still running %d s after the end of its input" % EXIT_TIMEOUT_S)
            time.sleep(0.005)
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        rest = self.proc.stdout.read()
        if self.proc.returncode != 0:
            raise Failure("the server exited with status %d at the end of its input" % self.proc.returncode)
        if rest:
            self.stray.append(rest)
        if self.stray:
            raise Failure("lines that answer no request: " + " | ".join(shown(s) for s in self.stray[:5]))
        return usage

    def abandon(self):
        if self.proc.returncode is None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def check_era(result, line):
    modern = os.environ.get("QV_MCP_ERA", "legacy") == "modern"
    if isinstance(result, dict) and (result.get("resultType") == "complete") != modern:
        raise Failure("a result of the wrong era: " + shown(line))


def check_status(answer, line, job_id):
    result = answer.get("result")
    if not isinstance(result, dict) or result.get("isError"):
        raise Failure("job_status: not a successful result: " + shown(line))
    check_era(result, line)
    content = result.get("content")
    if not isinstance(content, list) or not content or content[0].get("type") != "text":
        raise Failure("job_status: no text content: " + shown(line))
    data = (result.get("structuredContent") or {}).get("data") or {}
    if data.get("id") != job_id:
        raise Failure("job_status: structuredContent names another job: " + shown(line))


def check_models(answer, line):
    result = answer.get("result")
    if not isinstance(result, dict) or result.get("isError"):
        raise Failure("models_list: not a successful result: " + shown(line))
    check_era(result, line)
    content = result.get("content")
    if not isinstance(content, list) or not content or not content[0].get("text"):
        raise Failure("models_list: no text content: " + shown(line))


def median(values):
    s = sorted(values)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def timing(quorvel, job_id, calls, rounds, stderr):
    sessions, spans, cpus = [], [], []
    for round_no in range(rounds + 1):
        t0 = time.perf_counter()
        s = Session(quorvel, stderr)
        try:
            s.initialize()
            t1 = time.perf_counter()
            answers = [s.call("job_status", {"job-id": job_id}) for _ in range(calls)]
            t2 = time.perf_counter()
            usage = s.finish()
        finally:
            s.abandon()
        # Checked after the clock stops, so the driver's parsing is not timed.
        for answer, line in answers:
            check_status(answer, line, job_id)
        if round_no == 0:
            continue
        sessions.append(t2 - t0)
        spans.append(t2 - t1)
        cpus.append(usage.ru_utime + usage.ru_stime)
    print("%.6f %.6f %.6f %d" % (median(sessions), median(spans), median(cpus), rounds))


def memory(quorvel, job_id, calls, models_every, stderr):
    marks = {100} | {m for m in (calls * k // 10 for k in range(1, 11)) if m > 100}
    s = Session(quorvel, stderr)
    try:
        s.initialize()
        t0 = time.perf_counter()
        for n in range(1, calls + 1):
            if models_every and n % models_every == 0:
                check_models(*s.call("models_list", {}))
            else:
                answer, line = s.call("job_status", {"job-id": job_id})
                check_status(answer, line, job_id)
            if n in marks:
                print("rss %d %d %d" % (n, s.status("VmRSS"), s.status("VmHWM")), flush=True)
        elapsed = time.perf_counter() - t0
        hwm = s.status("VmHWM")
        usage = s.finish()
    finally:
        s.abandon()
    print("end %d %d %.6f" % (hwm, usage.ru_maxrss, elapsed))


def main(argv):
    if len(argv) != 6 or argv[1] not in ("timing", "memory"):
        print(__doc__, file=sys.stderr)
        return 2
    signal.signal(signal.SIGALRM, on_alarm)
    mode, quorvel, job_id, calls, extra = argv[1], argv[2], argv[3], int(argv[4]), int(argv[5])
    # The server's own standard error (its logs) goes where ours goes, or to
    # the file the caller names.
    log = os.environ.get("QV_MCP_STDERR")
    stderr = open(log, "ab") if log else None
    try:
        if mode == "timing":
            timing(quorvel, job_id, calls, extra, stderr)
        else:
            memory(quorvel, job_id, calls, extra, stderr)
    except Failure as e:
        print("mcp_session: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

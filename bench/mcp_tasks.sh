#!/bin/sh
# Videos that take minutes, run as tasks (2025-11-25) through `quorvel mcp` by
# the official MCP SDK client at its default options, which cut a request off
# after 60 s whatever progress arrives: bench/mcp_tasks.mjs runs one video to
# its file as one task (client.experimental.tasks polls it), cancels a second
# one's task, and leaves a third one's server mid-job, then asks a new server
# process for that task by its ID until it ends with the file. Goal: every
# request answered at once (none near 60 s), the first and third files whole,
# no file of the cancelled one.
#
# Environment: BUILD (default build), JOB_SECONDS (how long the stand-in's
# jobs take, default 180).
set -eu
. "$(cd "$(dirname "$0")" && pwd)/lib/mcp_video.sh"
bench_mcp_video mcp_tasks mcp_tasks.mjs "%s s video jobs as tasks"

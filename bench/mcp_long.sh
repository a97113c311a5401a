#!/bin/sh
# A video that takes minutes, waited out through `quorvel mcp` by the official
# MCP SDK client at its default options, which cut a call off after 60 s
# whatever progress arrives: the agent loop of bench/mcp_long.mjs starts the
# video, makes the call each result names (job_wait with download, answered
# within the server's 45 s bound with done: false while the job runs) and ends
# with the file saved. Goal: no call cut off, every answer under 60 s, one
# file of the whole asset.
#
# Environment: BUILD (default build), JOB_SECONDS (how long the stand-in's
# jobs take, default 180).
set -eu
. "$(cd "$(dirname "$0")" && pwd)/lib/mcp_video.sh"
bench_mcp_video mcp_long mcp_long.mjs "a %s s video job"

#!/bin/sh
# Builds the Go reference program offline from Debian's golang-go and
# golang-github-spf13-cobra-dev (GOPATH mode over /usr/share/gocode).
# Usage: bench/go-cobra/build.sh OUTPUT
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
out="$1"
mkdir -p "$(dirname "$out")"
work="$(dirname "$out")/go-cobra-work"
mkdir -p "$work"
cd "$here"
GO111MODULE=off GOPATH=/usr/share/gocode GOPROXY=off GOFLAGS= GOCACHE="$work/cache" \
  go build -trimpath -o "$out" .

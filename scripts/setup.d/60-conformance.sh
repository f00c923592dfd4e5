#!/usr/bin/env bash
# Go tools of the protocol tests: the Connect conformance runner and grpcurl,
# pinned, installed into .local/bin of the checkout (git-ignored).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$root/.local/bin"
CONFORMANCE_VERSION=v1.0.7
GRPCURL_VERSION=v1.9.3
command -v go >/dev/null || { echo "go is required for the protocol conformance tests" >&2; exit 1; }
mkdir -p "$bin"
stamp() { cat "$bin/.$1.version" 2>/dev/null || true; }
install() {  # name module version
  if [ ! -x "$bin/$1" ] || [ "$(stamp "$1")" != "$3" ]; then
    GOBIN="$bin" GOFLAGS=-mod=mod go install "$2@$3" >/dev/null 2>&1 \
      || { echo "go install $2@$3 failed" >&2; exit 1; }
    echo "$3" > "$bin/.$1.version"
  fi
}
install connectconformance connectrpc.com/conformance/cmd/connectconformance "$CONFORMANCE_VERSION"
install grpcurl github.com/fullstorydev/grpcurl/cmd/grpcurl "$GRPCURL_VERSION"
# The suite's proto files come from the runner's module; make sure they are
# in the module cache and record where, for the build.
dir="$(go mod download -json "connectrpc.com/conformance@$CONFORMANCE_VERSION" | sed -n 's/^\s*"Dir": "\(.*\)",\?$/\1/p')"
[ -f "$dir/proto/connectrpc/conformance/v1/service.proto" ] || { echo "conformance protos not found" >&2; exit 1; }
printf '%s\n' "$dir/proto" > "$bin/.conformance-proto-dir"

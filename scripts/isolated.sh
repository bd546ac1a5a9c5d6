#!/usr/bin/env bash
# Runs a command in a network namespace of its own (loopback only), so that
# tests binding the client's fixed port 29513 never meet a running client, a
# demo or another test run. Needs root (or unprivileged user namespaces);
# where neither is there, the command runs as it is and says so.
set -uo pipefail
if [ "${KORVO_ISOLATED:-}" = 1 ]; then exec "$@"; fi
if unshare --net true 2>/dev/null; then
  exec unshare --net env KORVO_ISOLATED=1 bash -c 'ip link set lo up && exec "$@"' bash "$@"
fi
if unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net env KORVO_ISOLATED=1 bash -c 'ip link set lo up && exec "$@"' bash "$@"
fi
echo "note: no network namespace can be made here; tests share this machine's loopback" >&2
if (exec 3<>/dev/tcp/127.0.0.1/29513) 2>/dev/null; then
  echo "note: port 29513 is taken by a running client; the end-to-end tests that need it will fail" >&2
fi
exec "$@"

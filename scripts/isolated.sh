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
echo "note: no network namespace can be made here; the tests share this machine's loopback" >&2
for port in 29513 29600; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "note: port $port is taken by a running Korvo client or demo service: the end-to-end tests (test_e2e) are skipped" >&2
  fi
done
exec "$@"

#!/usr/bin/env bash
# Runs a Windows program under wine, headless and quiet, and ends with its
# exit code. The wine prefix is $WINEPREFIX, else one per user under the
# MinGW cache (made on first use, which takes some seconds).
set -uo pipefail
if [ "$(id -u)" -eq 0 ]; then default_cache=/var/cache/korvo-mingw; else default_cache="${XDG_CACHE_HOME:-$HOME/.cache}/korvo-mingw"; fi
export WINEPREFIX="${WINEPREFIX:-${KORVO_MINGW_CACHE:-$default_cache}/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
# Debian keeps the 64-bit loader out of PATH; the wine launcher finds it too.
wine=""
for w in /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null)" "$(command -v wine 2>/dev/null)"; do
  [ -n "$w" ] && [ -x "$w" ] && { wine="$w"; break; }
done
[ -n "$wine" ] || { echo "wine-run: no wine found (apt-get install wine wine64)" >&2; exit 127; }
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot --init >/dev/null 2>&1 9>&-
    "${wine%64}server" -w 2>/dev/null 9>&- || wineserver -w 2>/dev/null 9>&- || true
  ) 9>"$WINEPREFIX.lock"
fi
server="${wine%64}server"
[ -x "$server" ] || server="$(command -v wineserver)"
# --stop-server: ends the prefix's wine server and what runs under it.
if [ "${1:-}" = --stop-server ]; then
  "$server" -k </dev/null >/dev/null 2>&1
  "$server" -w </dev/null >/dev/null 2>&1
  rm -f "$WINEPREFIX.netns"
  exit 0
fi
# The wine server and the services it starts outlive the program. They are
# started here first, with none of our standard streams, so that whoever
# reads this program's output (CTest) sees its end when the program ends, not
# when the server does. Nor do they get the lock's descriptor: the server
# and its services live on, and would hold the lock (and keep every other
# start waiting) for as long as they do.
# Wine makes its sockets in the server, so a server started in another
# network namespace (another isolated test run on this prefix) would put
# this program's sockets on that namespace's loopback, where nothing it
# talks to is. Such a server is waited out first.
# The server and the services outlive this step, so they must not inherit the
# lock: holding it, they would keep every other program of the run waiting
# until the server ends.
(
  flock 8
  here_ns="$(readlink /proc/self/ns/net 2>/dev/null || echo none)"
  if [ "$(cat "$WINEPREFIX.netns" 2>/dev/null)" != "$here_ns" ]; then
    "$server" -w </dev/null >/dev/null 2>&1 8>&- || true
    echo "$here_ns" >"$WINEPREFIX.netns"
  fi
  "$server" -p30 </dev/null >/dev/null 2>&1 8>&- || true
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 8>&- || true
) 8>"$WINEPREFIX.lock"
exec "$wine" "$@"

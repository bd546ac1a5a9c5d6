#!/usr/bin/env bash
# The session bus daemon as dbus-run-session starts it (--dbus-daemon=this).
# Run as root where the hard limit of open files cannot be raised (a
# container without CAP_SYS_RESOURCE), dbus-daemon says at every start that
# it failed to raise that limit to 65536, and serves on with the limit it
# has; only that line is left out of what it writes.
printer="" prev=""
for a in "$@"; do
  case "$a" in --print-address=*) printer="${a#--print-address=}" ;; esac
  [ "$prev" != "--print-address" ] || printer="$a"
  prev="$a"
done
# The filter holds no descriptor of the daemon but its own input, so that
# dbus-run-session sees the address pipe close when the daemon has written.
if [ -n "$printer" ]; then
  exec dbus-daemon "$@" 2> >(eval "exec $printer>&-"; exec grep --line-buffered -v 'Failed to set fd limit to ' >&2)
fi
exec dbus-daemon "$@" 2> >(exec grep --line-buffered -v 'Failed to set fd limit to ' >&2)

#!/usr/bin/env bash
# The include-layer check passes on the tree as it is, and fails on a copy of
# it with one include that points up or across the layers, or with a system
# header in a room that does not wrap it.
set -uo pipefail
root="$1"
check="$root/scripts/check-layers.py"
failed=0

if ! python3 "$check" "$root"; then
  echo "FAIL: the tree itself breaks the layers"
  failed=1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# file that gets the include | the include ("<...>" for a system header)
cases=(
  "src/base/text.hpp|net/http.hpp"
  "src/net/url.cpp|platform/platform.hpp"
  "src/platform/linux/uuid.cpp|framework/app.hpp"
  "src/framework/app.cpp|framework/gtk/gtk_backend.hpp"
  "src/framework/headless/headless.cpp|framework/gtk/gtk_backend.hpp"
  "src/framework/runtime.cpp|config/app_context.hpp"
  "config/app_context.cpp|tray/tray_menu.hpp"
  "src/sync/engine.cpp|tray/tray_menu.hpp"
  "src/tray/tray_menu.cpp|sync/engine.hpp"
  "src/commands/auth.cpp|shell/shell.hpp"
  "src/shell/run.cpp|framework/gtk/gtk_backend.hpp"
  "src/commands/auth.cpp|<curl/curl.h>"
  "src/commands/auth.cpp|<gtk/gtk.h>"
  "src/commands/auth.cpp|<unistd.h>"
  "src/framework/app.cpp|<webkit2/webkit2.h>"
  "src/framework/headless/headless.cpp|<gtk/gtk.h>"
  "src/framework/pixbuf/pixbuf_image.cpp|<gtk/gtk.h>"
  "src/framework/runtime.cpp|<glib.h>"
  "src/net/http.cpp|<sys/socket.h>"
  "src/platform/linux/linux_platform.cpp|<curl/curl.h>"
  "src/sync/upload.cpp|<httplib.h>"
  "src/shell/run.cpp|<windows.h>"
  "src/tray/tray_menu.cpp|<libdbusmenu-glib/dbusmenu-glib.h>"
  "config/app_context.cpp|<fcntl.h>"
)
mkdir -p "$work/tree"
cp -r "$root/src" "$root/config" "$work/tree/"
for c in "${cases[@]}"; do
  file="${c%%|*}" include="${c#*|}"
  if [ ! -f "$work/tree/$file" ]; then
    echo "FAIL: $file is gone; update this case"
    failed=1
    continue
  fi
  cp "$work/tree/$file" "$work/kept"
  case "$include" in
    "<"*) printf '#include %s\n' "$include" >> "$work/tree/$file" ;;
    *) printf '#include "%s"\n' "$include" >> "$work/tree/$file" ;;
  esac
  if python3 "$check" "$work/tree" 2>/dev/null; then
    echo "FAIL: $file including $include was not caught"
    failed=1
  fi
  cp "$work/kept" "$work/tree/$file"
done
exit $failed

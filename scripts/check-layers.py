#!/usr/bin/env python3
"""Fails when an #include in src/ or config/ points up or across the layers.

Layers, lowest first; each may include its own and the ones below it:
  base < net < platform < framework < config < tray, sync (side by side)
  < commands < shell < main.cpp
The framework's backends (framework/gtk/, framework/headless/) may include the
framework and what is below it; only main.cpp includes them.

System headers (#include <...>) belong to the rooms that wrap them: GTK, WebKit
and the desktop's GLib libraries to the GTK backend, GdkPixbuf to it and the
image decoder, libcurl to net, the HTTP library to net and the loopback
server, the operating system's own headers to base and platform (and the GTK
backend, which loads itself and opens its download files). The standard
library and the header-only libraries every layer uses are not listed.

Usage: check-layers.py [ROOT]   (ROOT defaults to the checkout this script is in)
"""
import pathlib
import re
import sys

# (rank, name) of each room; rooms of one rank may not include each other.
ROOMS = [
    ("base", 0),
    ("net", 1),
    ("platform", 2),
    ("framework", 3),
    ("framework/gtk", 4),
    ("framework/headless", 4),
    ("config", 5),
    ("tray", 6),
    ("sync", 6),
    ("commands", 7),
    ("shell", 8),
    ("main.cpp", 9),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>")

OS_HEADERS = (
    r"^(sys|arpa|netinet|net|linux|asm)/"
    r"|^(unistd|fcntl|dirent|poll|pthread|pwd|grp|signal|spawn|dlfcn|netdb|ifaddrs|termios|sched|syslog|"
    r"semaphore|malloc|windows|winsock2|ws2tcpip|iphlpapi|shellapi|shlobj|shlwapi|rpc|io|direct|process|"
    r"winbase|winternl|tlhelp32|psapi|objbase|combaseapi|knownfolders|wincrypt|bcrypt|userenv|aclapi|sddl)\.h$"
)

# (what, header pattern, the rooms or files that may include it); the first
# pattern that matches decides.
SYSTEM_RULES = [
    ("GdkPixbuf", re.compile(r"^gdk-pixbuf/"), ("framework/gtk", "framework/pixbuf")),
    (
        "GTK, WebKit or GLib",
        re.compile(r"^(gtk|gdk|webkit2|jsc|libsoup|libdbusmenu-glib|libnotify|gio|glib|gobject|X11)/"
                   r"|^(glib|glib-object|gio|gtk|gdk)\.h$"),
        ("framework/gtk",),
    ),
    ("libcurl", re.compile(r"^curl/"), ("net",)),
    (
        "the HTTP library",
        re.compile(r"^httplib\.h$"),
        # The loopback endpoint serves its requests with the library's server.
        ("net", "shell/loopback.cpp", "shell/loopback_server.hpp", "shell/loopback_server.cpp"),
    ),
    ("libuuid", re.compile(r"^uuid/"), ("platform",)),
    ("an OS header", re.compile(OS_HEADERS), ("base", "platform", "framework/gtk")),
]


def within(rel, places):
    return any(rel == p or rel.startswith(p + "/") for p in places)


def system_fault(rel, header):
    """What <header> is when `rel` may not include it, else None."""
    for what, pattern, places in SYSTEM_RULES:
        if pattern.search(header):
            return None if within(rel, places) else what
    return None


def room_of(path):
    """The room of a path relative to src/ (or "config/..."), or None."""
    best = None
    for name, rank in ROOMS:
        if path == name or path.startswith(name + "/"):
            if best is None or len(name) > len(best[0]):
                best = (name, rank)
    return best


# The framework's backends sit beside it; only the program's entry chooses one.
BACKENDS = {"framework/gtk", "framework/headless"}


def allowed(source, target):
    if source[0] == target[0]:
        return True
    if target[0] in BACKENDS:
        return source[0] == "main.cpp"
    return target[1] < source[1]


def check(root):
    faults = []
    files = []
    for top, prefix in ((root / "src", ""), (root / "config", "config/")):
        for f in sorted(top.rglob("*")):
            if f.suffix in (".cpp", ".hpp", ".h", ".c") and f.is_file():
                files.append((f, prefix + f.relative_to(top).as_posix()))
    for f, rel in files:
        source = room_of(rel)
        if source is None:
            faults.append(f"{rel}: in no layer")
            continue
        for number, line in enumerate(f.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = SYSTEM_INCLUDE.match(line)
            if m:
                what = system_fault(rel, m.group(1))
                if what:
                    faults.append(f"{rel}:{number}: {source[0]} includes <{m.group(1)}> ({what})")
                continue
            m = INCLUDE.match(line)
            if not m:
                continue
            included = m.group(1)
            target = room_of(included)
            if target is None:
                # A file of the same folder, or one the build generates.
                continue
            if not allowed(source, target):
                faults.append(f"{rel}:{number}: {source[0]} includes {included} ({target[0]})")
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    if not (root / "src").is_dir():
        print(f"{root}: no src folder", file=sys.stderr)
        return 2
    faults = check(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} include(s) against the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/bin/sh
# Runs the keyring test binary inside a private D-Bus session with an unlocked gnome-keyring
# secrets component, in a throw-away home. Exits 77 (skipped) when a tool is missing.
set -eu
bin="$1"
for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipping: $tool is not installed"
    exit 77
  fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/run" "$scratch/home"
chmod 700 "$scratch/run"
export XDG_RUNTIME_DIR="$scratch/run" HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share"
unset DISPLAY DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- sh -c '
  printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  TAVO_KEYRING_SESSION=1 exec "$0"
' "$bin"

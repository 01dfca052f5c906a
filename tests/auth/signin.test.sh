#!/bin/sh
# Runs a sign-in test (signin.test.mjs unless another file of this folder is named) inside a
# private D-Bus session with an unlocked gnome-keyring.
# Exit 77 (skipped) when the session tools are missing.
set -eu
here=$(dirname "$0")
for tool in dbus-run-session gnome-keyring-daemon secret-tool node curl gio; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool not installed"; exit 77; }
done
export XDG_RUNTIME_DIR="$(mktemp -d)"
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
exec dbus-run-session -- sh -c 'printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec node "$0"' "$here/${1:-signin.test.mjs}"

#!/bin/sh
# Runs one test program inside a session bus of its own with an unlocked keyring in a scratch
# home; the keyring is stopped by its process id when the program ends.
set -eu
exec dbus-run-session -- sh -c '
  scratch=$(mktemp -d)
  export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
  printf "test" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  rc=0
  if gdbus wait --session --timeout 20 org.freedesktop.secrets; then "$@" || rc=$?; else rc=1; fi
  kill "$keyring" 2>/dev/null || true
  wait "$keyring" 2>/dev/null || true
  rm -rf "$scratch"
  exit $rc' sh "$@"

#!/bin/sh
# Runs a command inside a private D-Bus session with its own unlocked gnome-keyring, in a
# temporary home folder, so that tests of the real credential store never touch a person's
# keyring and can run side by side.
set -eu

home=$(mktemp -d "${TMPDIR:-/tmp}/tellune-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# No display: a prompt to unlock fails at once instead of waiting for a person.
unset DISPLAY WAYLAND_DISPLAY

status=0
dbus-run-session --config-file="$(dirname "$0")/keyring_bus.conf" -- sh -c '
  # A non-empty password: with an empty one the daemon asks a prompter to create the login
  # keyring instead of creating it from standard input.
  printf %s tellune-test | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >/dev/null 2>&1 &
  keyring=$!
  tries=0
  # Asking the bus who owns the name starts nothing; a call to the name itself would have the
  # bus start a second, locked daemon.
  until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null \
      | grep -q true; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
      echo "with_keyring: the keyring did not start" >&2
      kill "$keyring" 2>/dev/null
      exit 1
    fi
    sleep 0.05
  done
  if ! gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default | grep -q /collection/; then
    echo "with_keyring: the keyring has no default collection" >&2
    kill "$keyring" 2>/dev/null
    exit 1
  fi
  status=0
  "$@" || status=$?
  kill "$keyring" 2>/dev/null || true
  exit "$status"
' with_keyring "$@" || status=$?
exit "$status"

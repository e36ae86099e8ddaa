#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked GNOME keyring (a real
# Secret Service) and a temporary home folder, so the user's own keyring is never touched.
# Exit code 77 (skipped) when the tools are not installed.
set -u
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  echo "needs dbus-run-session and gnome-keyring-daemon (packages dbus-daemon, gnome-keyring)" >&2
  exit 77
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home XDG_RUNTIME_DIR=$home XDG_DATA_HOME=$home/.local/share ZELVO_REQUIRE_SECRET_SERVICE=1 \
  dbus-run-session -- sh -c 'printf keyring-test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1; "$@"' sh "$@"

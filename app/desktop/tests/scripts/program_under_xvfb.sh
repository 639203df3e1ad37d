#!/usr/bin/env bash
# The real program under Xvfb: the renderer variable as the web process sees
# it, the main window shown with its title, and the log file in its folder.
# Usage: program_under_xvfb.sh BIN_DIR   (run inside xvfb-run + dbus-run-session)
set -uo pipefail
bin=$1
fail=0
note() { echo "$*"; }
bad() { echo "FAIL: $*"; fail=1; }

# Starts the program with the variable in the given state ("unset" or a value),
# waits for its web process, prints that process's value of the variable.
check_renderer_var() {
  local state=$1 home pid wp value=""
  home=$(mktemp -d)
  if [ "$state" = unset ]; then
    env -u WEBKIT_DISABLE_DMABUF_RENDERER HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
      "$bin/quillmarsh" >/dev/null 2>"$home/stderr" &
  else
    WEBKIT_DISABLE_DMABUF_RENDERER="$state" HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
      "$bin/quillmarsh" >/dev/null 2>"$home/stderr" &
  fi
  pid=$!
  for _ in $(seq 1 200); do
    wp=$(pgrep -P "$pid" -f WebKitWebProcess | head -n1)
    [ -n "$wp" ] && break
    sleep 0.1
  done
  if [ -z "$wp" ]; then
    bad "no web process for state '$state'"; cat "$home/stderr"
  else
    value=$(tr '\0' '\n' < "/proc/$wp/environ" | sed -n 's/^WEBKIT_DISABLE_DMABUF_RENDERER=//p')
    present=$(tr '\0' '\n' < "/proc/$wp/environ" | grep -c '^WEBKIT_DISABLE_DMABUF_RENDERER=')
    case "$state" in
      unset) [ "$value" = 1 ] || bad "unset: web process sees '$value'" ;;
      *) [ "$present" = 1 ] && [ "$value" = "$state" ] || bad "set to '$state': web process sees '$value' ($present)" ;;
    esac
  fi
  if [ "$state" = unset ]; then
    # The window shows under its title once the setup hook has run.
    local win=""
    for _ in $(seq 1 100); do
      win=$(xdotool search --onlyvisible --name '^Quillmarsh$' 2>/dev/null | head -n1)
      [ -n "$win" ] && break
      sleep 0.1
    done
    [ -n "$win" ] || bad "the main window did not show"
    [ -f "$home/data/org.quillmarsh.desktop/logs/quillmarsh.log" ] || bad "no log file in the log folder"
  fi
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$home"
}

check_renderer_var unset
check_renderer_var 0
check_renderer_var ""

# A log folder that cannot be created fails start-up before the window shows.
home=$(mktemp -d)
touch "$home/file"
HOME="$home" XDG_DATA_HOME="$home/file" timeout 30 "$bin/quillmarsh" >/dev/null 2>"$home/stderr"
status=$?
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || bad "start-up with an unusable log folder ended with $status"
grep -q "error while running the application" "$home/stderr" || { bad "no setup error on stderr"; cat "$home/stderr"; }
rm -rf "$home"

if [ "$fail" = 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; exit 1; fi

# shellcheck shell=bash
# leaves_nothing, sourced by scripts/test.sh (and by its own test,
# tests/scripts/test_leaves_nothing.py).
#
# leaves_nothing COMMAND...: runs the command with a temporary folder of its
# own (TMPDIR), a /dev/shm of its own where the system allows it, and a mark
# in the environment (OSTRELDA_TEST_RUN) that every process it starts
# inherits. Fails when, once the command has ended, a process it started is
# still alive (after a grace of leaves_nothing_grace seconds, default 10: a
# program being stopped may still be exiting), a file is left in the folder,
# or an entry that the command's processes made is left in /dev/shm. What was
# left is listed; the processes are then killed and the temporary folder and
# the private /dev/shm removed, so that the later stages start clean. (Each
# command here may meet a process or file that is just going: none of them
# may end the stage's set -e shell.)
#
# Only what the command's own processes made counts, whatever else runs on
# the machine. In a private mount namespace (scripts/subreaper.py, as root)
# the command gets an empty tmpfs on /dev/shm, which no program outside it
# sees: every entry left there is its own. Elsewhere it shares the machine's
# /dev/shm, and scripts/shm_makers.py watches it while the command runs and
# tells the command's entries from those that other programs (a database
# server, say) made meanwhile: an entry held only by processes outside the
# command, or that belongs to another user, is not counted, and is listed as
# another program's.
#
# A process it started is found two ways, so that neither a fresh
# environment nor a session of its own hides it: it carries the mark, or it
# is a descendant of this shell, which must be the child subreaper of all
# that the command starts (scripts/subreaper.py): whatever the command's
# processes leave running when they end becomes this shell's child, however
# it was started.

leaves_nothing_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The processes that carry the mark of a test run in their environment.
marked_processes() {
  { grep -lsz "^OSTRELDA_TEST_RUN=$1\$" /proc/[0-9]*/environ || true; } | cut -d/ -f3
}

# The live descendants of this shell (the subreaper) other than the shell
# that asks, its ancestors and what they run: what the commands it ran left
# behind. Run it in a command substitution, whose shell is then the one that
# asks.
leftover_processes() {
  local root=$$ f line rest pid p n
  local -A parent=() own=()
  for f in /proc/[0-9]*/stat; do
    { read -r line <"$f"; } 2>/dev/null || continue
    rest=${line##*) }  # (the name before it may hold spaces and parentheses)
    [ "${rest%% *}" != Z ] || continue  # a zombie has ended
    rest=${rest#* }
    pid=${f#/proc/}
    parent[${pid%/stat}]=${rest%% *}
  done
  for ((p = BASHPID, n = 0; p != root && n < 4096; n++)); do
    own[$p]=1
    p=${parent[$p]:-$root}
  done
  # A process whose line up reaches the root without passing the asking
  # shell's own (its ancestors, and so the processes of its pipeline too).
  for pid in "${!parent[@]}"; do
    for ((p = pid, n = 0; p != root && n < 4096; n++)); do
      if [ -n "${own[$p]:-}" ] || [ -z "${parent[$p]:-}" ]; then break; fi
      p=${parent[$p]}
    done
    [ "$p" != "$root" ] || [ "$pid" = "$root" ] || echo "$pid"
  done
}

# Whether this shell runs in the private mount namespace that subreaper.py
# made for it (never the machine's own, whatever the environment says).
private_mounts() {
  [ -n "${OSTRELDA_PRIVATE_MOUNTS:-}" ] && [ "$OSTRELDA_PRIVATE_MOUNTS" = "$(readlink /proc/self/ns/mnt)" ]
}

leaves_nothing() {
  local mark folder shm_own=0 watch watcher line shm_new="" shm_other="" pids files rc=0 left=0
  local grace=${leaves_nothing_grace:-10}
  if [ "${OSTRELDA_SUBREAPER:-}" != "$$" ]; then
    echo "leaves_nothing: this shell is not the child subreaper of what it runs (scripts/subreaper.py)" >&2
    return 1
  fi
  mark="$$-$(date +%s%N)"
  # (no dot in the name: a request's export file name takes its suffix before the path's last dot)
  folder=$(mktemp -d "${TMPDIR:-/tmp}/ostrelda-test-run-XXXXXX") || return 1
  if private_mounts && mount -t tmpfs -o mode=1777,nosuid,nodev ostrelda-test-shm /dev/shm; then
    shm_own=1
  else
    exec {watch}< <(exec /usr/bin/python3 "$leaves_nothing_scripts/shm_makers.py" "$mark" "$$")
    watcher=$!
    if ! read -r -u "$watch" line || [ "$line" != ready ]; then
      echo "leaves_nothing: scripts/shm_makers.py did not start" >&2
      exec {watch}<&-
      rm -rf "$folder"
      return 1
    fi
  fi
  (export OSTRELDA_TEST_RUN="$mark" TMPDIR="$folder"; "$@") || rc=$?
  for _ in $(seq "$(( grace > 1 ? grace : 1 ))"); do
    pids=$({ marked_processes "$mark"; leftover_processes; } | sort -un | { grep -vx "${watcher:-0}" || true; })
    [ -n "$pids" ] || break
    sleep 1
  done
  if [ -n "$pids" ]; then
    echo "the tests left these processes running:" >&2
    for pid in $pids; do
      echo "  $pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)" >&2
    done
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    left=1
  fi
  files=$({ find "$folder" -mindepth 1 2>/dev/null || true; } | sed "s|^$folder/|  |")
  if [ -n "$files" ]; then
    echo "the tests left these files in their temporary folder:" >&2
    sed -n 1,40p <<<"$files" >&2
    left=1
  fi
  rm -rf "$folder"
  if [ "$shm_own" = 1 ]; then
    shm_new=$(ls -A /dev/shm)
    # (lazily: a process just killed may still hold an entry)
    umount -l /dev/shm || true
  else
    kill -TERM "$watcher" 2>/dev/null || true
    while read -r -u "$watch" line; do
      case $line in
        "stage "*) shm_new+="${line#stage }"$'\n' ;;
        "other "*) shm_other+="  ${line#other }"$'\n' ;;
      esac
    done
    exec {watch}<&-
    wait "$watcher" 2>/dev/null || true
    shm_new=${shm_new%$'\n'}
  fi
  if [ -n "$shm_other" ]; then
    echo "not counted: other programs made these entries in /dev/shm meanwhile (the entry, and who holds it):" >&2
    printf '%s' "$shm_other" >&2
  fi
  if [ -n "$shm_new" ]; then
    echo "the tests left these entries in /dev/shm:" >&2
    sed 's/^/  /' <<<"$shm_new" >&2
    left=1
  fi
  if [ "$left" != 0 ]; then
    echo "a test must stop every process it started and remove every file it wrote" >&2
    [ "$rc" != 0 ] || rc=1
  fi
  return "$rc"
}

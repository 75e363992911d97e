#!/usr/bin/env bash
#SBATCH --job-name=drovantis
#SBATCH --output=drovantis-%j.out
# SIGTERM to every task two minutes before the time limit: drovantis ends after the launch
# in progress and writes its record's end line, where Slurm's own kill would cut it off.
#SBATCH --signal=TERM@120
# Runs drovantis once per OpenCL device on every node of the allocation, one srun task per
# device, each writing its JSON record to OUT/<node>-p<platform>-d<device>.jsonl (and its
# text report beside it as .txt). Read the folder with drovantis-fleet afterwards.
#
#   sbatch -N 4 --ntasks-per-node=2 drovantis.sbatch [job options] [--] [drovantis options]
#
# Job options (before any drovantis option):
#   --out DIR             shared folder for the records (default: $SLURM_SUBMIT_DIR/drovantis-$SLURM_JOB_ID),
#                         made with mode 700; a folder that exists already is used only when it
#                         is the job user's, writable by nobody else, and holds no symbolic link
#   --devices P:D,P:D...  the devices of each node, in task order (default: every device that
#                         `drovantis --list --json -` finds on the task's node)
#   --devices-per-node N  tasks per node (default: the length of --devices, else the devices
#                         drovantis finds on the first node)
#   --drovantis PATH      the program (default: $DROVANTIS, else drovantis on PATH)
#   --timeout SECONDS     every drovantis's watchdog (--timeout): a call to the driver that has
#                         not returned after that long ends its run with status 2, so a hung
#                         device does not hold its node for the job's time limit (default 600;
#                         0: no watchdog)
# Everything else goes to every drovantis as it is, except -p/-d/--json/--timeout, which the
# job sets. The allocation needs a CPU per task on every node (--ntasks-per-node=N or --exclusive).
# A burn-in: drovantis.sbatch -- --loops 0 --time-limit 3600, with sbatch --time above an hour.
# The job reads records through the tools' reader, drovantis_records.py, found beside the
# program (<prefix>/lib/python3/dist-packages, or tools/ of the source tree a build/ folder is
# in), in /usr/lib or /usr/local/lib, or where DROVANTIS_RECORDS names it.
#
# Task i of a node (SLURM_LOCALID) measures the i-th device of that node's list. The job's
# exit status is its worst task's: 3 when any drovantis found a memory fault (its status 3,
# or a fault in its record, whatever ended the run: a timeout, a signal), else 2 when a
# measurement failed, else 1 for a command line or selection error (or the job's own errors),
# else the status of a task ended by a signal (143: the SIGTERM above), else 0.
set -uo pipefail
# No redirection of this job overwrites a file that is there already.
set -C

die() { echo "drovantis.sbatch: $*" >&2; exit 1; }

out=""
devices=""
per_node=""
timeout=600
drovantis="${DROVANTIS:-drovantis}"
while [ $# -gt 0 ]; do
  case "$1" in
    --out) [ $# -ge 2 ] || die "--out needs a folder"; out="$2"; shift 2 ;;
    --out=*) out="${1#*=}"; shift ;;
    --devices) [ $# -ge 2 ] || die "--devices needs a list"; devices="$2"; shift 2 ;;
    --devices=*) devices="${1#*=}"; shift ;;
    --devices-per-node) [ $# -ge 2 ] || die "--devices-per-node needs a number"; per_node="$2"; shift 2 ;;
    --devices-per-node=*) per_node="${1#*=}"; shift ;;
    --drovantis) [ $# -ge 2 ] || die "--drovantis needs a path"; drovantis="$2"; shift 2 ;;
    --drovantis=*) drovantis="${1#*=}"; shift ;;
    --timeout) [ $# -ge 2 ] || die "--timeout needs a number of seconds"; timeout="$2"; shift 2 ;;
    --timeout=*) timeout="${1#*=}"; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done

# The job picks each task's platform, device, record file and watchdog; the same options
# given through would make drovantis refuse its command line on every node.
for word in "$@"; do
  name="${word%%=*}"
  case "$name" in
    -p*|-d*) die "the job sets -p/-d per task; leave out '$word'" ;;
    --?*) for taken in platform device json timeout; do
            case "$taken" in "${name#--}"*) die "the job sets --platform, --device and --json, and --timeout is a job option; leave out '$word'" ;; esac
          done ;;
  esac
done

# Slurm's variables go into file names, arithmetic and array indexes: plain digits only.
is_count() { [[ "$1" =~ ^[0-9]+$ ]]; }
[ -n "${SLURM_JOB_ID:-}" ] || die "run me with sbatch (no SLURM_JOB_ID)"
is_count "$SLURM_JOB_ID" || die "SLURM_JOB_ID is not a number"
nodes="${SLURM_JOB_NUM_NODES:-1}"
is_count "$nodes" && [ "$nodes" -gt 0 ] || die "SLURM_JOB_NUM_NODES is not a positive number"
[ -n "$devices" ] && { [[ "$devices" =~ ^[0-9]+:[0-9]+(,[0-9]+:[0-9]+)*$ ]] || die "--devices: not a list of P:D: $devices"; }
[ -z "$per_node" ] || [[ "$per_node" =~ ^[1-9][0-9]*$ ]] || die "--devices-per-node: not a positive number: $per_node"
is_count "$timeout" || die "--timeout: not a number of seconds: $timeout"
watchdog=()
[ "$timeout" -eq 0 ] || watchdog=(--timeout "$timeout")

# The tools' one strict reader of records (drovantis_records.py): lists the devices of
# `drovantis --list --json -`, and tells whether a record found a memory fault. The job runs
# from Slurm's spool, not from where it was installed: it looks beside the program, then in
# the usual places; DROVANTIS_RECORDS names the file where it is elsewhere.
find_reader() {
  local program folder
  if [ -n "${DROVANTIS_RECORDS:-}" ]; then echo "$DROVANTIS_RECORDS"; return; fi
  program=$(command -v -- "$drovantis" 2>/dev/null) && program=$(readlink -f -- "$program") || program=""
  # Installed: <prefix>/bin/drovantis beside <prefix>/lib/python3/dist-packages; built:
  # <source>/build/src/drovantis.
  for folder in ${program:+"$(dirname -- "$program")/../lib/python3/dist-packages"} \
      ${program:+"$(dirname -- "$program")/../../tools"} /usr/lib/python3/dist-packages /usr/local/lib/python3/dist-packages; do
    if [ -f "$folder/drovantis_records.py" ]; then echo "$folder/drovantis_records.py"; return; fi
  done
}
reader=$(find_reader)
[ -n "$reader" ] && [ -f "$reader" ] || die "cannot find drovantis_records.py, the record reader (set DROVANTIS_RECORDS to its path)"
case "$reader" in /*) ;; *) reader="$PWD/$reader" ;; esac

out="${out:-${SLURM_SUBMIT_DIR:-$PWD}/drovantis-$SLURM_JOB_ID}"
# Absolute, so that no later command can read a name such as "-m700" as an option.
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
if ! made=$(mkdir -m 700 -- "$out" 2>&1); then
  # Somebody else's folder, or one with a link planted in it, would have the job write
  # wherever that link points: use an existing folder only when nobody else can touch it.
  [ ! -L "$out" ] || die "$out is a symbolic link"
  [ -d "$out" ] || die "cannot create $out: ${made#mkdir: }"
  owner=$(stat -c %u -- "$out") mode=$(stat -c %a -- "$out") || die "cannot read $out's owner"
  [ "$owner" = "$(id -u)" ] || die "$out belongs to another user (uid $owner)"
  [[ "$mode" =~ ^[0-7]+$ ]] && (( (8#$mode & 8#022) == 0 )) || die "$out is writable by others (mode $mode)"
  link=$(find "$out" -mindepth 1 -maxdepth 1 -type l -print -quit) || die "cannot read $out"
  [ -z "$link" ] || die "$out holds a symbolic link: $link"
fi

# Prints "P:D" per device that drovantis lists on this node, in its order.
list_devices='"$1" --list --json - | python3 "$2" devices'

if [ -z "$per_node" ]; then
  if [ -n "$devices" ]; then
    per_node=$(tr ',' '\n' <<<"$devices" | wc -l)
  else
    per_node=$(bash -c "$list_devices" list "$drovantis" "$reader" | wc -l)
    [ "$per_node" -gt 0 ] || die "drovantis --list finds no device on $(hostname -s)"
  fi
fi

# One task: picks its device by its local id, runs drovantis, and prints its exit status on
# its standard output for the job to rank (drovantis's own output goes to its .txt).
task='
  set -uo pipefail
  set -C
  drovantis="$1" out="$2" devices="$3" reader="$4"; shift 4
  node=$(hostname -s)
  local_id="${SLURM_LOCALID:-}"
  refuse() { echo "drovantis.sbatch: $node: task ${local_id@Q}: $*" >&2; echo "drovantis.sbatch-status 1"; exit 1; }
  [[ "$local_id" =~ ^[0-9]+$ ]] || refuse "SLURM_LOCALID is not a number"
  [[ "$node" =~ ^[A-Za-z0-9._-]+$ ]] || refuse "the host name is not a plain name"
  if [ -z "$devices" ]; then
    devices=$(bash -c "$LIST_DEVICES" list "$drovantis" "$reader" | paste -sd, -)
  fi
  IFS=, read -r -a places <<<"$devices"
  if [ "$local_id" -ge "${#places[@]}" ]; then
    refuse "no device (this node lists ${#places[@]}: ${devices:-none})"
  fi
  place="${places[$local_id]}"
  [[ "$place" =~ ^[0-9]+:[0-9]+$ ]] || refuse "not a device: $place"
  platform="${place%%:*}" device="${place##*:}"
  name="$out/$node-p$platform-d$device"
  for file in "$name.jsonl" "$name.txt"; do
    [ ! -e "$file" ] && [ ! -L "$file" ] || refuse "$file is there already"
  done
  # Created here, exclusively; drovantis then writes the record into this new file.
  : >"$name.jsonl" || refuse "cannot create $name.jsonl"
  # Slurm signals every process of the step: this shell waits for drovantis to write its
  # end line rather than dying first, and drovantis takes the signal itself.
  trap "interrupted=1" TERM INT HUP
  "$drovantis" -p "$platform" -d "$device" --json "$name.jsonl" "$@" >"$name.txt"
  status=$?
  # A fault in the record ranks as one whatever ended the run (a timeout, a signal).
  ranked=$status found=""
  if judged=$(python3 "$reader" status "$name.jsonl" "$status") && [[ "$judged" =~ ^([0-9]+)\ (.+)$ ]]; then
    ranked="${BASH_REMATCH[1]}" found=" (${BASH_REMATCH[2]})"
    [ "$ranked" = "$status" ] || found=" (a memory fault in the record: ranked $ranked)"
  fi
  echo "drovantis.sbatch: $node p$platform d$device: exit status $status$found, $name.jsonl" >&2
  echo "drovantis.sbatch-status $ranked"
  exit $status
'

# Worst first: a memory fault, a failed measurement, an error, a signal, success.
rank() {
  case "$1" in
    3) echo 4 ;; 2) echo 3 ;; 1) echo 2 ;; 0) echo 0 ;; *) echo 1 ;;
  esac
}

tasks=$((nodes * per_node))
echo "drovantis.sbatch: $nodes node(s) x $per_node device(s), records in $out" >&2
reports=$(LIST_DEVICES="$list_devices" srun --nodes="$nodes" --ntasks-per-node="$per_node" --ntasks="$tasks" \
  --kill-on-bad-exit=0 \
  bash -c "$task" task "$drovantis" "$out" "$devices" "$reader" "${watchdog[@]}" "$@")
srun_status=$?
status=0 reported=0
while read -r tag value; do
  [ "$tag" = drovantis.sbatch-status ] && is_count "$value" && [ "$value" -le 255 ] || continue
  reported=$((reported + 1))
  [ "$(rank "$value")" -le "$(rank "$status")" ] || status=$value
  [ "$(rank "$value")" -ne "$(rank "$status")" ] || [ "$value" -le "$status" ] || status=$value
done <<<"$reports"
# A task killed before it could report, or srun's own failure.
if [ "$reported" -lt "$tasks" ] || { [ "$status" -eq 0 ] && [ "$srun_status" -ne 0 ]; }; then
  [ "$srun_status" -ne 0 ] || srun_status=1
  [ "$(rank "$srun_status")" -le "$(rank "$status")" ] || status=$srun_status
fi
echo "drovantis.sbatch: srun exit status $srun_status, $reported of $tasks task(s) reported, job exit status $status" >&2
exit "$status"

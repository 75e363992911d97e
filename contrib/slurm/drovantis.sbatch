#!/usr/bin/env bash
#SBATCH --job-name=drovantis
#SBATCH --output=drovantis-%j.out
# Runs drovantis once per OpenCL device on every node of the allocation, one srun task per
# device, each writing its JSON record to OUT/<node>-p<platform>-d<device>.jsonl (and its
# text report beside it as .txt). Read the folder with drovantis-fleet afterwards.
#
#   sbatch -N 4 --ntasks-per-node=2 drovantis.sbatch [job options] [--] [drovantis options]
#
# Job options (before any drovantis option):
#   --out DIR             shared folder for the records (default: $SLURM_SUBMIT_DIR/drovantis-$SLURM_JOB_ID)
#   --devices P:D,P:D...  the devices of each node, in task order (default: every device that
#                         `drovantis --list --json -` finds on the task's node)
#   --devices-per-node N  tasks per node (default: the length of --devices, else the devices
#                         drovantis finds on the first node)
#   --drovantis PATH      the program (default: $DROVANTIS, else drovantis on PATH)
# Everything else goes to every drovantis as it is, except -p/-d/--json, which the job sets.
# The allocation needs a CPU per task on every node (--ntasks-per-node=N or --exclusive).
#
# Task i of a node (SLURM_LOCALID) measures the i-th device of that node's list. The job's
# exit status is the highest of its tasks' (drovantis: 1 a command line or selection error,
# 2 a failed measurement), so a failed device fails the job; 1 also for the job's own errors.
set -uo pipefail

die() { echo "drovantis.sbatch: $*" >&2; exit 1; }

out=""
devices=""
per_node=""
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
    --) shift; break ;;
    *) break ;;
  esac
done

# The job picks each task's platform, device and record file; the same options given
# through would make drovantis refuse its command line on every node.
for word in "$@"; do
  name="${word%%=*}"
  case "$name" in
    -p*|-d*) die "the job sets -p/-d per task; leave out '$word'" ;;
    --?*) for taken in platform device json; do
            case "$taken" in "${name#--}"*) die "the job sets --platform, --device and --json; leave out '$word'" ;; esac
          done ;;
  esac
done

[ -n "${SLURM_JOB_ID:-}" ] || die "run me with sbatch (no SLURM_JOB_ID)"
[ -n "$devices" ] && { [[ "$devices" =~ ^[0-9]+:[0-9]+(,[0-9]+:[0-9]+)*$ ]] || die "--devices: not a list of P:D: $devices"; }
[ -z "$per_node" ] || [[ "$per_node" =~ ^[1-9][0-9]*$ ]] || die "--devices-per-node: not a positive number: $per_node"
out="${out:-${SLURM_SUBMIT_DIR:-$PWD}/drovantis-$SLURM_JOB_ID}"
mkdir -p "$out" || die "cannot create $out"

# Prints "P:D" per device that drovantis lists on this node, in its order.
list_devices='
  "$1" --list --json - | python3 -c "
import json, sys
for line in sys.stdin:
    record = json.loads(line)
    if record.get(\"record\") == \"device\":
        print(\"%d:%d\" % (record[\"platform_index\"], record[\"index\"]))
"'

if [ -z "$per_node" ]; then
  if [ -n "$devices" ]; then
    per_node=$(tr ',' '\n' <<<"$devices" | wc -l)
  else
    per_node=$(bash -c "$list_devices" list "$drovantis" | wc -l)
    [ "$per_node" -gt 0 ] || die "drovantis --list finds no device on $(hostname -s)"
  fi
fi

# One task: picks its device by its local id, runs drovantis, keeps its exit status.
task='
  set -uo pipefail
  drovantis="$1" out="$2" devices="$3"; shift 3
  node=$(hostname -s)
  if [ -z "$devices" ]; then
    devices=$(bash -c "$LIST_DEVICES" list "$drovantis" | paste -sd, -)
  fi
  IFS=, read -r -a places <<<"$devices"
  local_id="${SLURM_LOCALID:?}"
  if [ "$local_id" -ge "${#places[@]}" ]; then
    echo "drovantis.sbatch: $node: task $local_id has no device (this node lists ${#places[@]}: ${devices:-none})" >&2
    exit 1
  fi
  platform="${places[$local_id]%%:*}" device="${places[$local_id]##*:}"
  name="$out/$node-p$platform-d$device"
  "$drovantis" -p "$platform" -d "$device" --json "$name.jsonl" "$@" >"$name.txt"
  status=$?
  echo "drovantis.sbatch: $node p$platform d$device: exit status $status, $name.jsonl" >&2
  exit $status
'

nodes="${SLURM_JOB_NUM_NODES:-1}"
echo "drovantis.sbatch: $nodes node(s) x $per_node device(s), records in $out" >&2
LIST_DEVICES="$list_devices" srun --nodes="$nodes" --ntasks-per-node="$per_node" --ntasks=$((nodes * per_node)) \
  --kill-on-bad-exit=0 \
  bash -c "$task" task "$drovantis" "$out" "$devices" "$@"
status=$?
echo "drovantis.sbatch: srun exit status $status" >&2
exit $status

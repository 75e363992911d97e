#!/bin/bash
# Tries the drovantis Slurm job on this one machine: starts a Slurm of its own (munged,
# slurmctld and slurmd, all in a scratch folder, on free ports), submits drovantis.sbatch
# with one task per OpenCL device, shows the job's state, output and fleet report, and
# stops what it started (or, with --stay, leaves it running to try the health check's
# drains on). Nothing of a Slurm already on the machine is read or touched.
#
#   sudo try-one-node.sh [--tasks N] [--time MINUTES] [--keep DIR] [--stay] [-- drovantis options]
#   sudo try-one-node.sh --stop DIR
#
#   --tasks N       tasks, one per device (default: the devices `drovantis --list` shows)
#   --time MINUTES  the job's time limit (default 10)
#   --keep DIR      make the scratch folder DIR (it must not exist) and keep it: slurm.conf,
#                   the daemons' logs, the job's output and records (default: a new folder
#                   under /tmp, removed at the end)
#   --stay          leave this Slurm running after the job, and print how to use it (its
#                   SLURM_CONF), drain, resume and stop it; the folder stays
#   --stop DIR      stop the daemons a --stay left running in DIR (by the PIDs it recorded,
#                   each only while it is still the daemon started there), and remove DIR
#                   unless it was a --keep folder
#   -- OPTIONS      drovantis's options for every task (default: --chunks 8 -r 10)
#
# Root only (slurmd runs as root). Needs Debian's slurmctld, slurmd, slurm-client and munge.
# The job runs $DROVANTIS, else drovantis on PATH; the environment (OCL_ICD_VENDORS,
# POCL_MEMORY_LIMIT, ...) reaches every task. Exit status: the job's (0 every device passed,
# 3 a memory fault, 2 a failed measurement, 1 an error; see drovantis.sbatch), or 1 when
# this Slurm could not be started.
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")
job="$here/drovantis.sbatch"
tasks=""
minutes=10
keep=""
stay=""
stop_folder=""
options=(--chunks 8 -r 10)
while [ $# -gt 0 ]; do
  case "$1" in
    --tasks) tasks=${2:?--tasks needs a number}; shift 2 ;;
    --time) minutes=${2:?--time needs minutes}; shift 2 ;;
    --keep) keep=${2:?--keep needs a folder}; shift 2 ;;
    --stay) stay=1; shift ;;
    --stop) stop_folder=${2:?--stop needs the folder --stay left}; shift 2 ;;
    --) shift; options=("$@"); break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "try-one-node.sh: unknown option $1 (--help lists them)" >&2; exit 1 ;;
  esac
done

say() { echo "try-one-node.sh: $*" >&2; }
fail() { say "$*"; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run it as root (slurmd runs as root)"

# Ends a recorded daemon, and only while it is still the one started there: its command
# line names the folder, so a PID the system gave to another program since is left alone.
end_daemon() {  # name pid folder
  local name=$1 pid=$2 folder=$3
  if ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$folder/"; then
    say "$name (pid $pid) is not running"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for _ in $(seq 50); do [ -e "/proc/$pid" ] || break; sleep 0.1; done
  say "stopped $name (pid $pid)"
}

if [ -n "$stop_folder" ]; then
  folder=$(readlink -f "$stop_folder") && [ -f "$folder/daemons" ] && [ ! -L "$folder/daemons" ] ||
    fail "$stop_folder holds no daemons that --stay left running"
  [ "$(stat -c %u "$folder/daemons")" -eq 0 ] || fail "$folder/daemons is not root's"
  # Last started, first stopped: slurmd and slurmctld still need munged to say goodbye.
  mapfile -t daemons < <(tac "$folder/daemons")
  for line in "${daemons[@]}"; do
    read -r name pid <<<"$line"
    case "$pid" in '' | *[!0-9]*) fail "$folder/daemons: not a PID: $line" ;; esac
    end_daemon "$name" "$pid" "$folder"
  done
  rm -f "$folder/daemons"
  if [ -f "$folder/made-here" ]; then rm -rf "$folder"; else say "kept $folder"; fi
  exit 0
fi
sbin() { command -v "$1" 2>/dev/null || { [ -x "/usr/sbin/$1" ] && echo "/usr/sbin/$1"; } || fail "$1 is not installed"; }
munged=$(sbin munged); mungekey=$(sbin mungekey); slurmctld=$(sbin slurmctld); slurmd=$(sbin slurmd)
for tool in sbatch scontrol sinfo python3; do command -v "$tool" >/dev/null || fail "$tool is not installed"; done
drovantis=${DROVANTIS:-$(command -v drovantis || true)}
[ -n "$drovantis" ] && [ -x "$drovantis" ] || fail "no drovantis: put it on PATH or name it in DROVANTIS"
export DROVANTIS="$drovantis"
fleet=$(command -v drovantis-fleet || true)
[ -n "$fleet" ] || [ ! -x "$here/../../tools/drovantis-fleet" ] || fleet="$here/../../tools/drovantis-fleet"
case "$tasks$minutes" in *[!0-9]*) fail "--tasks and --time take whole numbers" ;; esac
if [ -z "$tasks" ]; then
  tasks=$("$drovantis" --list | grep -c $'^\t\[[0-9]*\] Device Name:' || true)
  [ "$tasks" -gt 0 ] || fail "drovantis --list shows no device: nothing to run the job on"
fi

if [ -n "$keep" ]; then
  mkdir -m 700 "$keep" || fail "cannot make $keep (it must not exist)"
  scratch=$(readlink -f "$keep")
else
  scratch=$(mktemp -d /tmp/drovantis-slurm.XXXXXX)
fi
pids=()
names=()
staying=""
stop() {
  [ -z "$staying" ] || return 0
  # Last started, first stopped: slurmd and slurmctld still need munged to say goodbye.
  local k
  for ((k = ${#pids[@]} - 1; k >= 0; k--)); do
    end_daemon "${names[k]}" "${pids[k]}" "$scratch" 2>/dev/null
  done
  if [ -z "$keep" ]; then rm -rf "$scratch"; else say "kept $scratch"; fi
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[ -n "$keep" ] || : >"$scratch/made-here"
mkdir -p "$scratch/munge" "$scratch/log" "$scratch/state" "$scratch/spool" "$scratch/out"
# Each daemon in the background, in a session of its own when it is to stay (a closed
# terminal does not end it), its PID recorded for --stop.
daemon() {  # name command...
  local name=$1
  shift
  if [ -n "$stay" ]; then setsid "$@" & else "$@" & fi
  pids+=($!)
  names+=("$name")
  echo "$name $!" >>"$scratch/daemons"
}
chmod 755 "$scratch"   # the munge user reaches its socket's folder through it
node=$(hostname -s)
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])'; }
waitfor() {  # what, seconds, command...
  local what=$1 seconds=$2; shift 2
  for _ in $(seq $((seconds * 5))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  say "$what did not happen within $seconds s; the logs:"
  tail -n 20 "$scratch"/log/*.log "$scratch"/munge/munged.log >&2 2>/dev/null || true
  exit 1
}

# munged, as the munge user, with a key and a socket of its own.
"$mungekey" --create --keyfile "$scratch/munge/munge.key"
chown munge:munge "$scratch/munge" "$scratch/munge/munge.key"
chmod 755 "$scratch/munge"; chmod 600 "$scratch/munge/munge.key"
socket="$scratch/munge/munge.socket"
daemon munged setpriv --reuid munge --regid munge --init-groups "$munged" --foreground --socket "$socket" \
  --key-file "$scratch/munge/munge.key" --pid-file "$scratch/munge/munged.pid" \
  --seed-file "$scratch/munge/munged.seed" --log-file "$scratch/munge/munged.log" --num-threads 2 \
  </dev/null >>"$scratch/log/munged.log" 2>&1
waitfor "munged's socket" 30 test -S "$socket"

# The same configuration as the tests' one-node Slurm (tests/slurm/test_slurm.py).
memory_mib=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)
cat >"$scratch/slurm.conf" <<EOF
ClusterName=drovantis-try
SlurmctldHost=$node
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/log/slurmctld.log
SlurmdLogFile=$scratch/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
SchedulerType=sched/builtin
ReturnToService=2
MinJobAge=600
KillWait=5
NodeName=$node CPUs=$(nproc --all) RealMemory=$((memory_mib - 512)) State=UNKNOWN
PartitionName=try Nodes=$node Default=YES MaxTime=$((minutes + 5)) State=UP
EOF
export SLURM_CONF="$scratch/slurm.conf"
daemon slurmctld "$slurmctld" -D -f "$SLURM_CONF" </dev/null >>"$scratch/log/slurmctld.out" 2>&1
waitfor "slurmctld answering" 30 bash -c 'scontrol ping | grep -q UP'
daemon slurmd "$slurmd" -D -f "$SLURM_CONF" -N "$node" </dev/null >>"$scratch/log/slurmd.out" 2>&1
waitfor "node $node idle" 30 bash -c "sinfo -h -N -o %t -n '$node' | grep -q idle"
say "Slurm is up on $node ($scratch); submitting drovantis.sbatch with $tasks task(s): drovantis ${options[*]}"

status=0
jobid=$(sbatch --wait --parsable -N 1 --ntasks-per-node="$tasks" --time="$minutes" --output "$scratch/out/job.out" \
        "$job" --out "$scratch/out/records" -- "${options[@]}") || status=$?
jobid=${jobid%%;*}
echo "== job $jobid:" $(scontrol show job -o "$jobid" 2>/dev/null | grep -o -E '(JobState|ExitCode|RunTime)=[^ ]*')
echo "== job output"
cat "$scratch/out/job.out" 2>/dev/null || true
if [ -n "$fleet" ] && [ -d "$scratch/out/records" ]; then
  echo "== drovantis-fleet --devices-per-node $tasks"
  "$fleet" --devices-per-node "$tasks" "$scratch/out/records" || true
fi
echo "== the job's exit status: $status"
if [ -n "$stay" ]; then
  staying=1
  check=$(command -v drovantis-healthcheck || true)
  [ -n "$check" ] || check="$here/drovantis-healthcheck"
  cat <<END
== Slurm stays up on $node: munged, slurmctld and slurmd of $scratch
   every Slurm command needs:  export SLURM_CONF=$scratch/slurm.conf
   the node:  scontrol show node $node
   a drain:   DROVANTIS=$drovantis $check --node $node --state $scratch/cards -- --check patterns --chunks 2 -s 16 -r 2
              (or by hand: scontrol update NodeName=$node State=DRAIN Reason="tried")
   resume:    scontrol update NodeName=$node State=RESUME
   stop:      $0 --stop $scratch
END
fi
exit "$status"

#!/usr/bin/env bash
# The README's Slurm recipe ("Slices on a cluster") on a real cluster of one node, started here
# and stopped on exit: munged and Slurm's daemons as root, their keys, sockets, state, spool and
# logs in a temporary directory, on ports of their own, so that nothing of the machine's own
# munge or Slurm is used or disturbed.
#   1. the job array and the dependent pool job, taken from README.md as they stand (only `per`
#      follows from the array's size and a sample of 200 trees), pool into the JSON, CSV and SVG
#      of one run over all the trees, byte for byte;
#   2. with one task of the array cancelled, the pool job waits for ever (afterok), and run on
#      the slices present, pool names the missing trees and writes nothing.
# Usage (as root): tests/cluster/slurm_slices.sh [build directory, default build]
# KEEP=1 keeps the temporary directory; it is kept anyway when a check fails.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
trees=200
tips=30
timeout_node=60
timeout_jobs=240

if [ "$(id -u)" != 0 ]; then
  echo "slurm_slices.sh: must run as root (it starts munged and Slurm)"
  exit 2
fi
for f in "$build/sylvara" "$build/bench/generate_trees"; do
  [ -x "$f" ] || { echo "slurm_slices.sh: $f is missing: build first"; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/sylvara-cluster.XXXXXX")
chmod 700 "$work"
failures=0
pids=()

say() { printf '\n== %s\n' "$*"; }
pass() { printf 'ok    %s\n' "$*"; }
fail() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }
check() {  # description, command...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
die() {
  printf 'FAIL  %s\n' "$*"
  failures=$((failures + 1))
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1 start=$SECONDS
  shift
  until "$@"; do
    ((SECONDS - start < limit)) || return 1
    sleep 0.5
  done
}

show_logs() {
  local log
  for log in "$work"/munge/munged.log "$work"/slurm/slurmctld.log "$work"/slurm/slurmd.log; do
    [ -s "$log" ] && { echo "--- last lines of $log"; tail -n 15 "$log"; }
  done
  return 0
}

# The processes of this cluster: each holds a file or its working directory in the temporary
# directory (the daemons their logs, a job step its socket, a job its directory), and runs in a
# session of its own (setsid, or Slurm's), not in this shell's process group, which its own
# subshells and commands share.
ours() {
  local stat own pid group
  read -r stat <"/proc/$$/stat"
  read -r _ _ own _ <<<"${stat##*) }"
  find /proc/[0-9]*/cwd /proc/[0-9]*/fd -maxdepth 1 -lname "$work/*" 2>/dev/null |
    cut -d/ -f3 | sort -u | while read -r pid; do
      read -r stat 2>/dev/null <"/proc/$pid/stat" || continue
      read -r _ _ group _ <<<"${stat##*) }"
      [ "$group" = "$own" ] || echo "$pid"
    done
}
# No job step and no job left: only the daemons and their helpers (slurmctld's slurmscriptd).
only_daemons_left() {
  local pid ppid
  for pid in $(ours); do
    ppid=$(ps -o ppid= -p "$pid") || continue
    [[ " ${pids[*]} " == *" $pid "* || " ${pids[*]} " == *" ${ppid// /} "* ]] || return 1
  done
}
nothing_left() { [ -z "$(ours)" ]; }
queue_empty() { [ -z "$(squeue -h -o %i 2>/dev/null)" ]; }

cleanup() {
  local status=$? pid
  trap - EXIT INT TERM
  say "stopping the cluster"
  if [ -n "${SLURM_CONF:-}" ] && [ ${#pids[@]} -gt 1 ]; then
    scancel --quiet --user=root 2>/dev/null || true
    wait_for 30 queue_empty || echo "jobs still in the queue: $(squeue -h 2>&1 | head -n 5)"
    # A job step outlives its job by a moment, to report to slurmd.
    wait_for 30 only_daemons_left ||
      echo "job processes still running after 30 s: $(ours | xargs -r ps -o pid=,ppid=,args= -p)"
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; --i)); do  # slurmd, slurmctld, munged
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null && echo "still running: $(ps -o pid=,args= -p "$pid")"
  done
  if wait_for 10 nothing_left; then
    echo "every process started here has ended"
  else
    for pid in $(ours); do
      echo "left behind, ended now: $(ps -o pid=,args= -p "$pid")"
      kill -KILL "$pid" 2>/dev/null || true
    done
    failures=$((failures + 1))
  fi
  ((status != 0 || failures == 0)) || status=1
  if ((status != 0)); then
    show_logs
    echo "kept for inspection: $work"
  elif [ -n "${KEEP:-}" ]; then
    echo "kept: $work"
  else
    rm -rf "$work"
  fi
  ((status == 0)) && echo "cluster test: every check passed" || echo "cluster test: FAILED"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_cluster() {
  say "starting munged, slurmctld and slurmd"
  mkdir -p "$work/munge" "$work/slurm/state" "$work/slurm/spool"
  chmod 700 "$work/munge"
  local sock=$work/munge/munge.socket
  dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
  chmod 400 "$work/munge/munge.key"
  (cd "$work/munge" && exec setsid munged --foreground --force --socket="$sock" \
    --key-file=munge.key --pid-file=munged.pid --log-file=munged.log --seed-file=munged.seed \
    >munged.out 2>&1) &
  pids+=($!)
  wait_for 20 sh -c "munge -n -S '$sock' 2>/dev/null | unmunge -S '$sock' >/dev/null 2>&1" ||
    die "munged does not answer on $sock within 20 s"
  pass "munged answers on its own socket"

  local ports
  read -r -a ports < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
  # Declared, not detected (config_overrides): every task of the README's array at once, each
  # with its --cpus-per-task and --mem, on a machine of two cores.
  local cpus=$((tasks * 8)) memory=$((tasks * 4096))
  export SLURM_CONF=$work/slurm/slurm.conf
  cat >"$SLURM_CONF" <<EOF
ClusterName=sylvara-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=${ports[0]}
SlurmdPort=${ports[1]}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$sock
StateSaveLocation=$work/slurm/state
SlurmdSpoolDir=$work/slurm/spool
SlurmctldPidFile=$work/slurm/slurmctld.pid
SlurmdPidFile=$work/slurm/slurmd.pid
SlurmctldLogFile=$work/slurm/slurmctld.log
SlurmdLogFile=$work/slurm/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
SchedulerType=sched/backfill
SlurmdParameters=config_overrides
MpiDefault=none
ReturnToService=2
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
MinJobAge=600
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
  # Started in the temporary directory, which their job steps inherit as working directory.
  (cd "$work/slurm" && exec setsid slurmctld -D -i >slurmctld.out 2>&1) &
  pids+=($!)
  (cd "$work/slurm" && exec setsid slurmd -D -N localhost >slurmd.out 2>&1) &
  pids+=($!)
  node_idle() { [ "$(sinfo -h -n localhost -o %T 2>/dev/null)" = idle ]; }
  wait_for "$timeout_node" node_idle ||
    die "sinfo does not show the node idle within $timeout_node s: $(sinfo 2>&1 | tail -n 2)"
  pass "sinfo shows node localhost idle ($cpus CPUs, $memory MB declared)"
}

# The two code blocks of the README's section "Slices on a cluster": the array's script and
# the commands that submit it and the pool job.
extract_readme() {
  awk -v dir="$work" '
    /^### Slices on a cluster/ { in_section = 1; next }
    in_section && /^##/ { exit }
    in_section && /^```/ { fenced = !fenced; if (fenced) ++block; next }
    in_section && fenced && block == 1 { print > (dir "/slices.sh") }
    in_section && fenced && block == 2 { print > (dir "/submit.sh") }
  ' "$repo/README.md"
  [ -s "$work/slices.sh" ] && [ -s "$work/submit.sh" ] ||
    die "README.md's section \"Slices on a cluster\" has not its two code blocks"
  local range
  range=$(sed -n 's/^#SBATCH --array=0-\([0-9][0-9]*\)$/\1/p' "$work/slices.sh")
  [ -n "$range" ] || die "the README's job script has no #SBATCH --array=0-N"
  tasks=$((range + 1))
  per=$((trees / tasks))
  ((per * tasks == trees)) || die "$tasks tasks do not split $trees trees evenly"
  [ "$(grep -c '^per=[0-9][0-9]*$' "$work/slices.sh")" = 1 ] ||
    die "the README's job script has no single per=N line"
  sed -i "s/^per=[0-9][0-9]*$/per=$per/" "$work/slices.sh"
  grep -q 'sbatch --parsable slices.sh' "$work/submit.sh" ||
    die "the README's submit commands do not submit slices.sh"
  pass "README's job array ($tasks tasks) and pool job extracted, per=$per for $trees trees"
}

# A fresh directory with the sample, the data and the README's two scripts.
prepare() {
  mkdir "$1"
  cp "$work/trees.nex" "$work/data.txt" "$work/slices.sh" "$work/submit.sh" "$1/"
}

# The README's submit commands in directory $1, each sbatch given the options after it
# (--hold); writes the array's id to $1/array.id and the pool job's to $1/pool.id.
submit() {
  local dir=$1
  shift
  (
    cd "$dir"
    sbatch() { command sbatch "$@" "${extra[@]}"; }
    extra=("$@")
    # shellcheck disable=SC1091
    . ./submit.sh >submit.out
    # shellcheck disable=SC2154 # set by the README's commands
    echo "$jobid" >array.id
  ) || die "the README's submit commands failed in $dir: $(cat "$dir/submit.out" 2>/dev/null)"
  sed -n 's/^Submitted batch job \([0-9][0-9]*\)$/\1/p' "$dir/submit.out" >"$dir/pool.id"
  [ -s "$dir/array.id" ] && [ -s "$dir/pool.id" ] ||
    die "no job ids from the README's submit commands in $dir: $(cat "$dir/submit.out")"
}

# Job records, one a line ("JobId=… ArrayTaskId=… JobState=… Reason=… ExitCode=…").
jobs_of() { scontrol -o show job "$1"; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
array_done() { [ -z "$(squeue -h -r -j "$1" -t PD,R,CG,CF,S 2>/dev/null)" ]; }

# Section E as pool prints it ($1) is the one a whole run prints ($2) in its report.
same_section_e() {
  local pooled
  pooled=$(sed -n '/^RESULTS SECTION E/,$p' "$1")
  [ -n "$pooled" ] &&
    [ "$pooled" = "$(sed -n '/^RESULTS SECTION E/,$p' "$2" | head -n "$(wc -l <<<"$pooled")")" ]
}

whole_run() {  # directory
  (cd "$1" && sylvara --no-wait --trees all --json all.json --csv all.csv --plot all.svg \
    trees.nex data.txt >all.txt 2>all.err) || die "the whole run failed: $(cat "$1/all.err")"
}

run_all_slices() {
  local dir=$work/complete array pool start=$SECONDS
  say "the README's job array and pool job, all $tasks tasks"
  prepare "$dir"
  submit "$dir"
  array=$(cat "$dir/array.id")
  pool=$(cat "$dir/pool.id")
  echo "array job $array, pool job $pool"
  wait_for "$timeout_jobs" sh -c "[ -z \"\$(squeue -h -j $array,$pool 2>/dev/null)\" ]" ||
    die "the jobs did not finish within $timeout_jobs s: $(squeue 2>&1 | head -n 5)"
  echo "array and pool finished in $((SECONDS - start)) s"
  local completed slices
  completed=$(jobs_of "$array" | grep -c 'JobState=COMPLETED .*ExitCode=0:0' || true)
  check "all $tasks array tasks COMPLETED with exit code 0 ($completed)" [ "$completed" = "$tasks" ]
  check "the pool job COMPLETED with exit code 0" \
    grep -q 'JobState=COMPLETED .*ExitCode=0:0' <(jobs_of "$pool")
  slices=$(compgen -G "$dir/slice_*.json" | wc -l)
  check "$tasks slices written ($slices)" [ "$slices" = "$tasks" ]
  check "pool read $trees trees, 1-$trees" \
    grep -q "^POOLED SLICES. $tasks files, $trees trees of trees.nex: 1-$trees\$" "$dir/pooled.txt"
  whole_run "$dir"
  check "pool prints the whole run's section E" same_section_e "$dir/pooled.txt" "$dir/all.txt"
  local kind
  for kind in json csv svg; do
    check "pooled u.$kind equals the whole run's all.$kind byte for byte" \
      cmp "$dir/u.$kind" "$dir/all.$kind"
  done
}

run_with_a_cancelled_task() {
  local dir=$work/cancelled array pool lost=5
  local first=$((lost * per + 1)) last=$(((lost + 1) * per))
  say "the same jobs, task $lost (trees $first-$last) cancelled before it runs"
  prepare "$dir"
  submit "$dir" --hold
  array=$(cat "$dir/array.id")
  pool=$(cat "$dir/pool.id")
  echo "array job $array, pool job $pool, both held"
  scancel "${array}_$lost" || die "scancel ${array}_$lost failed"
  scontrol release "$array" "$pool"
  wait_for "$timeout_jobs" array_done "$array" ||
    die "the array did not finish within $timeout_jobs s: $(squeue 2>&1 | head -n 5)"
  local records
  records=$(jobs_of "$array")
  never_ran() { ! grep -q "ArrayTaskId=$lost " <<<"$records" && [ ! -e "$dir/slice_$lost.json" ]; }
  check "task $lost never ran (no record, no slice_$lost.json)" never_ran
  check "the other $((tasks - 1)) tasks COMPLETED with exit code 0" \
    [ "$(grep -c 'JobState=COMPLETED .*ExitCode=0:0' <<<"$records")" = $((tasks - 1)) ]
  pool_never_runs() {
    jobs_of "$pool" | grep -q 'JobState=PENDING .*Reason=DependencyNeverSatisfied'
  }
  check "the afterok pool job stays pending, its dependency never satisfied" \
    wait_for 30 pool_never_runs
  # The pool job's own command, run by Slurm on the slices present.
  scontrol update JobId="$pool" Dependency=
  wait_for "$timeout_jobs" sh -c "[ -z \"\$(squeue -h -j $pool 2>/dev/null)\" ]" ||
    die "the pool job did not finish within $timeout_jobs s"
  local out=$dir/slurm-$pool.out
  echo "pool on $((tasks - 1)) slices: exit $(jobs_of "$pool" | field ExitCode)," \
    "$(head -n 1 "$dir/pooled.txt" 2>/dev/null)"
  sed 's/^/  stderr: /' "$out"
  check "pool fails (the job is FAILED)" grep -q 'JobState=FAILED' <(jobs_of "$pool")
  check "pool names the missing trees $first-$last" \
    grep -qw -- "$first-$last" "$out" "$dir/pooled.txt"
  wrote_nothing() { [ ! -e "$dir/u.json" ] && [ ! -e "$dir/u.csv" ] && [ ! -e "$dir/u.svg" ]; }
  check "pool writes no u.json, u.csv or u.svg" wrote_nothing
}

say "the sample: $trees trees of $tips tips, and their data"
"$build/bench/generate_trees" --trees "$trees" --tips "$tips" --groups 3 --stream 1 \
  "$work/trees.nex" "$work/data.txt"
mkdir "$work/bin"
ln -s "$build/sylvara" "$work/bin/sylvara"
export PATH=$work/bin:$PATH
pass "sylvara first on PATH: $(command -v sylvara) -> $build/sylvara"
extract_readme
start_cluster
run_all_slices
run_with_a_cancelled_task
((failures == 0))

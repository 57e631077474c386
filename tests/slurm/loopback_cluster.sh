# A one-node Slurm cluster on the loopback, started by hand without systemd, for tests.
# Source this file, then: cluster_up SCRATCH; ... sbatch/squeue with SLURM_CONF set ...;
# cluster_down. The daemons are children of the calling shell and are stopped by their
# process ids; nothing outside SCRATCH is written and nothing already running is touched.

cluster_pids=()
cluster_dir=""

cluster_fail() {
  echo "loopback cluster: $*" >&2
  cluster_logs >&2
  return 1
}

cluster_logs() {
  [ -n "$cluster_dir" ] || return 0
  local f
  for f in "$cluster_dir"/log/*; do
    [ -s "$f" ] || continue
    echo "--- $f (last 30 lines)"
    tail -n 30 "$f"
  done
}

# A port nobody listens on, so a slurmctld already running here (or a second test) is
# never reached by mistake.
cluster_free_port() {
  local p tries
  for tries in $(seq 50); do
    p=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# cluster_wait SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds; fails when the
# time runs out or when one of the daemons has died.
cluster_wait() {
  local seconds=$1 pid
  shift
  local deadline=$((SECONDS + seconds))
  while ! "$@" >/dev/null 2>&1; do
    for pid in "${cluster_pids[@]}"; do
      kill -0 "$pid" 2>/dev/null || { cluster_fail "a daemon (pid $pid) has exited"; return 1; }
    done
    [ "$SECONDS" -lt "$deadline" ] || { cluster_fail "timed out after ${seconds}s waiting for: $*"; return 1; }
    sleep 0.2
  done
}

cluster_node_idle() {
  [ "$(sinfo -h -n localhost -o %T 2>/dev/null)" = idle ]
}

# cluster_up SCRATCH: key, configuration, munged, slurmctld, slurmd; exports SLURM_CONF.
cluster_up() {
  cluster_dir=$1
  local d=$cluster_dir cmd
  for cmd in munged slurmctld slurmd sbatch; do
    command -v "$cmd" >/dev/null 2>&1 || { cluster_fail "$cmd is not installed"; return 1; }
  done
  [ "$(id -u)" -eq 0 ] || { cluster_fail "slurmd must run as root to start jobs"; return 1; }
  mkdir -p "$d/munge" "$d/munge-key" "$d/state" "$d/spool" "$d/log" || return 1
  # munged refuses a socket directory that others cannot reach and a key others can read.
  chmod 755 "$d" "$d/munge"
  chmod 700 "$d/munge-key"
  dd if=/dev/urandom of="$d/munge-key/munge.key" bs=1024 count=1 status=none || return 1
  chmod 400 "$d/munge-key/munge.key"

  local ctldPort slurmdPort
  ctldPort=$(cluster_free_port) && slurmdPort=$(cluster_free_port) ||
    { cluster_fail "no free port"; return 1; }
  [ "$ctldPort" != "$slurmdPort" ] || slurmdPort=$((ctldPort + 1))

  cat > "$d/slurm.conf" <<CONF
ClusterName=ceddloop
SlurmctldHost=localhost
SlurmctldPort=$ctldPort
SlurmdPort=$slurmdPort
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$d/munge/munge.socket
StateSaveLocation=$d/state
SlurmdSpoolDir=$d/spool
SlurmctldPidFile=$d/slurmctld.pid
SlurmdPidFile=$d/slurmd.pid
SlurmctldLogFile=$d/log/slurmctld.log
SlurmdLogFile=$d/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$d/log/jobcomp.log
MailProg=/bin/true
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0,sched_interval=1
# A job whose dependency can no longer be met is cancelled rather than left pending.
DependencyParameters=kill_invalid_depend
# The configured CPUs are the usable cores, whatever the socket layout slurmd finds.
SlurmdParameters=config_overrides
ReturnToService=2
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=loop Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$d/slurm.conf

  munged -F --key-file="$d/munge-key/munge.key" --socket="$d/munge/munge.socket" \
    --pid-file="$d/munge/munged.pid" --seed-file="$d/munge/munged.seed" \
    --log-file="$d/log/munged.log" >"$d/log/munged.out" 2>&1 &
  cluster_pids+=($!)
  cluster_wait 20 test -S "$d/munge/munge.socket" || return 1

  slurmctld -D -f "$SLURM_CONF" >"$d/log/slurmctld.out" 2>&1 &
  cluster_pids+=($!)
  cluster_wait 30 scontrol ping || return 1

  slurmd -D -N localhost -f "$SLURM_CONF" >"$d/log/slurmd.out" 2>&1 &
  cluster_pids+=($!)
  cluster_wait 30 cluster_node_idle || return 1
}

# The state of job ID (an array job gives one line per task), one word per line.
cluster_job_states() {
  scontrol show job -o "$1" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p'
}

cluster_job_done() {
  local states
  states=$(cluster_job_states "$1")
  [ -n "$states" ] || return 1
  ! grep -qvE '^(COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY|DEADLINE|BOOT_FAIL|PREEMPTED)$' <<<"$states"
}

# cluster_wait_job SECONDS ID: waits until every task of job ID has ended.
cluster_wait_job() {
  cluster_wait "$1" cluster_job_done "$2"
}

# Stops what cluster_up started, newest first: jobs still running are cancelled, each daemon
# gets SIGTERM and, after 10 s, SIGKILL.
cluster_down() {
  local i pid
  if [ ${#cluster_pids[@]} -ge 2 ] && kill -0 "${cluster_pids[1]}" 2>/dev/null; then
    scancel --user=root >/dev/null 2>&1 || true
  fi
  for ((i = ${#cluster_pids[@]} - 1; i >= 0; i--)); do
    pid=${cluster_pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    local deadline=$((SECONDS + 10))
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  cluster_pids=()
}

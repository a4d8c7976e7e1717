#!/usr/bin/env bash
# Times whole credprime seeds against the durable floor and against programs
# that do comparable work, and runs the Google Benchmark programs of bench/.
# Prints every figure, each target with the figure it is held against, and
# whether it holds; sets no threshold of its own, so it fails only when
# something cannot run.
#
#   bench/run.sh            build the release preset, then measure (a few minutes)
#   bench/run.sh --smoke    the same steps with 2 runs each, for CI (under a minute)
#   bench/run.sh --no-build use build/release as it is
#
# The comparisons, each timed through the shell so that every command
# carries the same (subtracted) shell start-up; the small seed's group (a,
# f, b, s, h, m and c at 100 and 1,000 remotes) by bench/alternate, one run
# of each in turn, the others by hyperfine:
#   a  credprime seeding one 40-byte token into a fallback store of 10 remotes
#   f  durable_floor: the two durable file replacements of a seed (write,
#      flush, rename, flush the folder), alone; what a seed is measured against
#   b  git credential-store --file F store, with a credential on standard
#      input; for reference only, since git flushes nothing to disk
#   c  credprime seeding into a store of 10,000 remotes (and of 100 and 1,000)
#   d  python3's tomllib reading that 10,000-remote tokens.toml; c and d are
#      timed once more with both pinned to one core (taskset), so that the
#      ratio does not lean on an idle second core
#   g  durable_floor given the 10,000-remote map: it reads the map whole,
#      then replaces a key record and a map of the same size durably; the
#      floor of c at 10,000 remotes
#   s  static_start, a program that does nothing, linked statically as the
#      floor is; h  shared_start, the same with the command's shared
#      libraries (the C library, Nettle, mimalloc): what starting costs
#      before a seed does anything. Reported as what they leave of a/f's
#      target for the seed's own work, for reference
#   m  start_without_mimalloc, h without mimalloc: what loading and
#      starting mimalloc costs every seed, for reference (its page faults
#      and those of a seed on the C library heap, KILN_ALLOCATOR=system, are
#      among the figures below)
#   e  credprime with the Secret Service holding the key, against its peer
#      `secret-tool lookup` followed by `secret-tool store` (a seed reads and
#      writes the key record) and, for reference, `secret-tool store` alone,
#      of a secret of the key record's size, all in a private D-Bus session
#      with an unlocked throw-away keyring
# Absolute times drift on a shared machine, so the commands are timed in
# rounds, each round one timing of all of them in turn (in the small seed's
# group, run by run); a ratio is given per round and from the medians over
# all rounds. Then the
# figures that the machine's load does not move: instructions (callgrind),
# page faults and peak resident memory of a small seed (also with the C
# library heap), of `credprime --version`, of the durable floor and of the
# start-up programs; and the
# processor time a seed uses while it waits 2 seconds for a lock file that
# another process holds.
#
# Needs: cmake, ninja, a C++ compiler and the libraries of
# scripts/install-deps.sh, plus hyperfine, git, python3 (3.11 or later, for
# tomllib), /usr/bin/time, taskset, valgrind (callgrind), dbus-run-session,
# gnome-keyring and secret-tool. Every file it makes lives in a temporary folder that is
# removed at the end.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${KILN_BENCH_BUILD_DIR:-$source_dir/build/release}
python=${KILN_BENCH_PYTHON:-python3}

smoke=0
build=1
inner_secret_service=""
for argument in "$@"; do
  case $argument in
    --smoke) smoke=1 ;;
    --no-build) build=0 ;;
    --inner-secret-service=*) inner_secret_service=${argument#*=} ;;
    -h|--help) sed -n '2,57p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $argument" >&2; exit 2 ;;
  esac
done

if [ "$smoke" = 1 ]; then
  rounds=1 runs=2 warmup=0 big_runs=2 min_time=0.01
else
  rounds=${KILN_BENCH_ROUNDS:-5} runs=${KILN_BENCH_RUNS:-40} warmup=5 big_runs=${KILN_BENCH_BIG_RUNS:-4}
  min_time=0.5
fi

credprime=$build_dir/src/credprime
token=0123456789abcdefghijklmnopqrstuvwxyzABCD  # 40 bytes, as in store_bench

# ---- The Secret Service part, run inside dbus-run-session and the keyring ---
# Called back by the main part below; writes hyperfine's JSON into the folder.
if [ -n "$inner_secret_service" ]; then
  out=$inner_secret_service
  store=$out/secret-store
  mkdir -p "$store"
  printf '%s\n' "$token" >"$out/token.txt"
  # 36 bytes, the size of the stored key record: a 4-byte counter and the key.
  head -c 36 /dev/urandom | base64 | head -c 36 >"$out/secret.txt"
  # The first seed makes the key and files it in the keyring.
  env -u KILN_AUTH_STORE KILN_AUTH_PATH="$store" \
    "$credprime" https://host0.example.com/auth repo0 user0@example.com - <"$out/token.txt" 2>/dev/null
  # The record that secret-tool looks up and replaces.
  secret-tool store --label='kiln bench' service kiln-bench user bench <"$out/secret.txt"
  for round in $(seq "$rounds"); do
    env -u KILN_AUTH_STORE KILN_AUTH_PATH="$store" hyperfine --style basic \
      --warmup "$warmup" --runs "$runs" --export-json "$out/secret-$round.json" \
      -n e-seed "$credprime https://host0.example.com/auth repo0 user0@example.com - < $out/token.txt" \
      -n e-secret-tool-lookup-store "secret-tool lookup service kiln-bench user bench >/dev/null; secret-tool store --label='kiln bench' service kiln-bench user bench < $out/secret.txt" \
      -n e-secret-tool-store "secret-tool store --label='kiln bench' service kiln-bench user bench < $out/secret.txt" \
      >/dev/null 2>>"$out/hyperfine-secret.log"
  done
  exit 0
fi

# ---- Tools -------------------------------------------------------------------
missing=()
for tool in cmake hyperfine git "$python" /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "run.sh: missing ${missing[*]} (see scripts/install-deps.sh)" >&2
  exit 1
fi
if ! "$python" -c 'import tomllib' 2>/dev/null; then
  echo "run.sh: $python has no tomllib (Python 3.11 or later needed)" >&2
  exit 1
fi
secret_service=1
for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
  command -v "$tool" >/dev/null 2>&1 || secret_service=0
done

if [ "$build" = 1 ]; then
  cmake --preset release -S "$source_dir" >/dev/null
  cmake --build "$build_dir" --target benchmarks -j 2
fi

work=$(mktemp -d /tmp/kiln-bench.XXXXXX)
holder_pid=""
seed_pid=""
cleanup() {
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
  [ -n "$seed_pid" ] && kill "$seed_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# ---- Micro-benchmarks --------------------------------------------------------
echo "== Google Benchmark (min time ${min_time} s per benchmark)"
for program in store_bench entry_point_bench; do
  if [ -x "$build_dir/bench/$program" ]; then
    "$build_dir/bench/$program" --benchmark_min_time="$min_time" 2>&1 |
      grep -v -e '^\*\*\*WARNING\*\*\* Library was built as DEBUG'
  fi
done

# ---- Fixtures ------------------------------------------------------------------
# A store of N remotes: a fallback key made by a first seed, then tokens.toml
# with N remotes shaped like a seed's, the first of them the remote that the
# timed seeds replace, so the map keeps its size from run to run. Every
# remote holds the first seed's sealed token: a seed needs the stored tokens
# to open under the key it finds, as in a real store, and copies of one
# token cost the key's checks no more than tokens of many counters would.
make_store() {
  local directory=$1 count=$2
  mkdir -p "$directory"
  KILN_AUTH_STORE=fallback KILN_AUTH_PATH=$directory \
    "$credprime" https://host0.example.com/auth repo0 user0@example.com "$token" 2>/dev/null
  "$python" - "$directory/tokens.toml" "$count" <<'EOF'
import re, sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path) as source:
    sealed = re.search(r'^token = "([^"]+)"$', source.read(), re.MULTILINE).group(1)
tables = []
for index in range(count):
    tables.append(
        f'[[remotes]]\nremote = "https://host{index}.example.com/auth/repo{index}"\n\n'
        f'[[remotes.token]]\nuser_id = "user{index}@example.com"\ntoken = "{sealed}"\n'
        f'acceptable_root_domains = [\n    "host{index}.example.com",\n    "example.org",\n]\n')
with open(path, "w") as out:
    out.write("\n".join(tables))
EOF
}

for count in 10 100 1000 10000; do make_store "$work/store-$count" "$count"; done
mkdir -p "$work/floor" "$work/floor-10000"
printf '%s\n' "$token" >"$work/token.txt"
printf 'protocol=https\nhost=host0.example.com\nusername=user0@example.com\npassword=%s\n\n' \
  "$token" >"$work/credential.txt"
git credential-store --file "$work/git-credentials" store <"$work/credential.txt"

# hyperfine, with its advice about short commands and outliers kept out of
# the output unless it fails.
timed() {
  if ! hyperfine --style basic "$@" >/dev/null 2>>"$work/hyperfine.log"; then
    cat "$work/hyperfine.log" >&2
    exit 1
  fi
}

# The small seed and the programs it is held against, one run of each in
# turn (bench/alternate), so that the machine's drift reaches them alike.
alternated() {
  if ! "$build_dir/bench/alternate" "$@" 2>>"$work/alternate.log"; then
    cat "$work/alternate.log" >&2
    exit 1
  fi
}

seed() {  # seed <store folder>: the command line the timers run
  echo "KILN_AUTH_STORE=fallback KILN_AUTH_PATH=$1 $credprime https://host0.example.com/auth repo0 user0@example.com - < $work/token.txt"
}

# ---- Whole processes -------------------------------------------------------------
echo
echo "== Whole processes: $rounds round(s), $runs runs each ($big_runs for the large map)"
for round in $(seq "$rounds"); do
  alternated --warmup "$warmup" --runs "$runs" --export-json "$work/small-$round.json" \
    -n a-seed-10 "$(seed "$work/store-10")" \
    -n f-durable-floor "$build_dir/bench/durable_floor $work/floor" \
    -n b-git-credential-store "git credential-store --file $work/git-credentials store < $work/credential.txt" \
    -n s-static-start "$build_dir/bench/static_start" \
    -n h-shared-start "$build_dir/bench/shared_start" \
    -n m-start-without-mimalloc "$build_dir/bench/start_without_mimalloc" \
    -n c-seed-100 "$(seed "$work/store-100")" \
    -n c-seed-1000 "$(seed "$work/store-1000")"
  timed --warmup 1 --runs "$big_runs" --export-json "$work/big-$round.json" \
    -n c-seed-10000 "$(seed "$work/store-10000")" \
    -n g-durable-floor-10000 "$build_dir/bench/durable_floor $work/floor-10000 $work/store-10000/tokens.toml" \
    -n d-tomllib-10000 "$python -c 'import tomllib; tomllib.load(open(\"$work/store-10000/tokens.toml\", \"rb\"))'"
  if command -v taskset >/dev/null 2>&1; then
    timed --warmup 1 --runs "$big_runs" --export-json "$work/onecore-$round.json" \
      -n c1-seed-10000-one-core "taskset -c 0 env $(seed "$work/store-10000")" \
      -n d1-tomllib-10000-one-core "taskset -c 0 $python -c 'import tomllib; tomllib.load(open(\"$work/store-10000/tokens.toml\", \"rb\"))'"
  fi
done

if [ "$secret_service" = 1 ]; then
  dbus-run-session -- "$source_dir/scripts/with-keyring.sh" \
    "$0" --no-build "--inner-secret-service=$work" $([ "$smoke" = 1 ] && echo --smoke) \
    2>>"$work/dbus.log" || { cat "$work/dbus.log" >&2; echo "run.sh: the Secret Service comparison could not run" >&2; }
fi

# ---- Figures the machine's load does not move ----------------------------------------
# For each program: the instructions it executes from its first one
# (callgrind, the dynamic loader included), then its page faults (minor and
# major) and peak resident memory, each the median of five runs
# (/usr/bin/time). One line per program in figures.txt:
#   <name> <instructions or -> <page faults> <peak KiB>
# The store's settings are in the environment, not set through env(1),
# which would count its own start-up.
count_figures() {  # count_figures <name> <command...>; standard input from token.txt
  local name=$1 instructions=- faults=() peaks=() run minor major peak
  shift
  if command -v valgrind >/dev/null 2>&1; then
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" \
      <"$work/token.txt" >/dev/null 2>"$work/callgrind.log" || { cat "$work/callgrind.log" >&2; exit 1; }
    instructions=$(awk '$1 == "summary:" || $1 == "totals:" { print $2; exit }' "$work/callgrind.out")
  fi
  for run in 1 2 3 4 5; do
    /usr/bin/time -f '%R %F %M' -o "$work/time.txt" "$@" <"$work/token.txt" >/dev/null 2>&1
    read -r minor major peak <"$work/time.txt"
    faults+=($((minor + major)))
    peaks+=("$peak")
  done
  printf '%s %s %s %s\n' "$name" "$instructions" \
    "$(printf '%s\n' "${faults[@]}" | sort -n | sed -n 3p)" \
    "$(printf '%s\n' "${peaks[@]}" | sort -n | sed -n 3p)" >>"$work/figures.txt"
}
(
  export KILN_AUTH_STORE=fallback KILN_AUTH_PATH="$work/store-10"
  count_figures small-seed "$credprime" https://host0.example.com/auth repo0 user0@example.com -
  count_figures version "$credprime" --version
  count_figures durable-floor "$build_dir/bench/durable_floor" "$work/floor"
  count_figures shared-start "$build_dir/bench/shared_start"
  count_figures start-without-mimalloc "$build_dir/bench/start_without_mimalloc"
  KILN_ALLOCATOR=system count_figures small-seed-c-heap "$credprime" \
    https://host0.example.com/auth repo0 user0@example.com -
  export KILN_AUTH_PATH="$work/store-10000"
  count_figures seed-10000 "$credprime" https://host0.example.com/auth repo0 user0@example.com -
)
count_figures durable-floor-10000 "$build_dir/bench/durable_floor" "$work/floor-10000" \
  "$work/store-10000/tokens.toml"

# Another process holds tokens.toml.lock (a POSIX record lock, which excludes
# the command's open-file-description lock) for 3 seconds. The seed's
# processor time is read from /proc 0.5 s after it starts, when it is
# waiting, and again 2 s later, while it still waits.
"$python" - "$work/store-10/tokens.toml.lock" >"$work/holder.txt" <<'EOF' &
import fcntl, sys, time
with open(sys.argv[1], "a") as lock_file:
    fcntl.lockf(lock_file, fcntl.LOCK_EX)
    print("held", flush=True)
    time.sleep(3)
EOF
holder_pid=$!
for _ in $(seq 100); do grep -q held "$work/holder.txt" 2>/dev/null && break; sleep 0.05; done
KILN_AUTH_STORE=fallback KILN_AUTH_PATH=$work/store-10 \
  "$credprime" https://host0.example.com/auth repo0 user0@example.com "$token" 2>/dev/null &
seed_pid=$!
cpu_ticks() {  # utime + stime of the whole process, in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo -1
}
sleep 0.5
ticks_before=$(cpu_ticks "$seed_pid")
sleep 2
ticks_after=$(cpu_ticks "$seed_pid")
still_waiting=0
kill -0 "$seed_pid" 2>/dev/null && still_waiting=1
wait "$seed_pid" && seed_status=0 || seed_status=$?
seed_pid=""
wait "$holder_pid" || true
holder_pid=""

# ---- Report ----------------------------------------------------------------------------
"$python" - "$work" "$(getconf CLK_TCK)" "$ticks_before" "$ticks_after" "$still_waiting" \
  "$seed_status" <<'EOF'
import glob, json, os, statistics, sys

work, clock_ticks = sys.argv[1], int(sys.argv[2])
ticks_before, ticks_after = int(sys.argv[3]), int(sys.argv[4])
still_waiting, seed_status = sys.argv[5] == "1", int(sys.argv[6])

times = {}
for path in sorted(glob.glob(os.path.join(work, "*.json"))):
    with open(path) as source:
        for result in json.load(source)["results"]:
            entry = times.setdefault(result["command"], {"wall": [], "user": [], "system": []})
            entry["wall"].extend(result["times"])
            entry["user"].append(result["user"])
            entry["system"].append(result["system"])

def mean(name):
    return statistics.fmean(times[name]["wall"]) if name in times else None

def median(name):
    return statistics.median(times[name]["wall"]) if name in times else None

print()
print(f"{'command':<26}{'mean ms':>10}{'median ms':>11}{'stddev ms':>11}{'user ms':>9}{'sys ms':>8}{'runs':>6}")
for name in sorted(times):
    wall = times[name]["wall"]
    print(f"{name:<26}{statistics.fmean(wall) * 1e3:>10.2f}{statistics.median(wall) * 1e3:>11.2f}"
          f"{(statistics.stdev(wall) if len(wall) > 1 else 0) * 1e3:>11.2f}"
          f"{statistics.fmean(times[name]['user']) * 1e3:>9.2f}"
          f"{statistics.fmean(times[name]['system']) * 1e3:>8.2f}{len(wall):>6}")

# Ratios per round, read from each round's own file, so that a target that
# must hold in every run is checked run by run.
rounds = {}
for path in sorted(glob.glob(os.path.join(work, "*.json"))):
    stem = os.path.basename(path)[:-5]
    round_number = int(stem.rsplit("-", 1)[1])
    with open(path) as source:
        for result in json.load(source)["results"]:
            rounds.setdefault(round_number, {})[result["command"]] = result["median"]

def per_round(numerator, denominator):
    return [values[numerator] / values[denominator] for _, values in sorted(rounds.items())
            if numerator in values and denominator in values]

def verdict(holds):
    return "holds" if holds else "MISSED"

def ratio(label, numerator, denominator, target, limit=None, every_round=False):
    top, bottom = median(numerator), median(denominator)
    if top is None or bottom is None:
        print(f"{label:<44} not measured")
        return
    overall = top / bottom
    each = per_round(numerator, denominator)
    line = f"{label:<44} {overall:6.3f}x   (target {target})"
    if limit is not None:
        holds = all(value <= limit for value in each) if every_round else overall <= limit
        line += f"  {verdict(holds)}"
    print(line)
    if len(each) > 1:
        print(f"{'':<6}per round: {' '.join(f'{value:.3f}' for value in each)}")

print()
print("targets (from the medians over all rounds, or in every round where it says so):")
ratio("a/f  seed / durable floor", "a-seed-10", "f-durable-floor", "<= 1.5, aim 1.2", 1.5)
ratio("e    Secret Service seed / secret-tool lookup + store", "e-seed", "e-secret-tool-lookup-store",
      "<= 0.7 in every round", 0.7, True)
ratio("c/g  10,000-remote seed / its durable floor", "c-seed-10000", "g-durable-floor-10000",
      "<= 1.5, aim 1.2", 1.5)
print()
print("for reference:")
ratio("e    Secret Service seed / secret-tool store", "e-seed", "e-secret-tool-store", "none")
ratio("c/d  10,000-remote seed / tomllib", "c-seed-10000", "d-tomllib-10000", "none")
ratio("c/d  the same, both on one core", "c1-seed-10000-one-core", "d1-tomllib-10000-one-core", "none")
ratio("a/b  seed / git credential-store (flushes nothing)", "a-seed-10", "b-git-credential-store", "none")
ratio("f/b  durable floor / git credential-store", "f-durable-floor", "b-git-credential-store", "none")

# What a/f's target leaves for the seed's own work. The floor is a static
# start and its disk work; a seed starts with the shared libraries, does the
# same disk work, and its own work besides.
static_start, shared_start = median("s-static-start"), median("h-shared-start")
seed, floor = median("a-seed-10"), median("f-durable-floor")
if None not in (static_start, shared_start, seed, floor):
    disk = floor - static_start
    print()
    print("the seed against its floor, from the medians (ms):")
    print(f"  start-up: static {static_start * 1e3:.3f}, with the shared libraries {shared_start * 1e3:.3f}")
    print(f"  the floor's disk work (f - s) {disk * 1e3:.3f}; the seed's own work besides (a - h - (f - s)) "
          f"{(seed - shared_start - disk) * 1e3:.3f}")
    print(f"  left for it by a/f <= 1.5 (1.5 f - h - (f - s)): {(1.5 * floor - shared_start - disk) * 1e3:.3f}")

# What loading and starting mimalloc costs: the median of the differences
# between the two start-up programs' runs of the same turn of
# bench/alternate, which the machine's drift moves far less than a
# difference of two medians.
def paired(first, second):
    if first not in times or second not in times or len(times[first]["wall"]) != len(times[second]["wall"]):
        return None
    return statistics.median(a - b for a, b in zip(times[first]["wall"], times[second]["wall"]))

loading = paired("h-shared-start", "m-start-without-mimalloc")
if loading is not None and None not in (seed, floor):
    print(f"  of the start-up, loading and starting mimalloc (h - m, paired runs): {loading * 1e3:.3f}; "
          f"a/f less it: {(seed - loading) / floor:.3f}")

print()
print("seed time against map size (linear growth keeps the cost per remote flat):")
base = mean("a-seed-10")
for count in (100, 1000, 10000):
    value = mean(f"c-seed-{count}")
    if value is not None and base is not None:
        print(f"  {count:>6} remotes: {value * 1e3:9.2f} ms, {(value - base) / (count - 10) * 1e6:7.2f} us per remote over the 10-remote seed")

print()
print("figures the machine's load does not move (instructions: callgrind, from the first")
print("instruction, the dynamic loader included; page faults and peak memory: median of 5 runs):")
print(f"  {'program':<22}{'instructions':>14}{'page faults':>13}{'peak KiB':>10}")
figures = {}
with open(os.path.join(work, "figures.txt")) as source:
    for line in source:
        name, instructions, faults, peak = line.split()
        figures[name] = (None if instructions == "-" else int(instructions), int(faults), int(peak))
        shown = "not measured" if instructions == "-" else f"{int(instructions):,}"
        print(f"  {name:<22}{shown:>14}{int(faults):>13,}{int(peak):>10,}")
instructions, faults, peak_kib = figures["small-seed"]
print()
print("targets of a small seed:")
if instructions is None:
    print("  instructions: not measured (valgrind missing)")
else:
    print(f"  instructions {instructions / 1e6:.2f} M (target <= 1.0 M)  {verdict(instructions <= 1_000_000)}")
print(f"  page faults {faults} (target <= 160)  {verdict(faults <= 160)}")
print(f"  peak resident memory {peak_kib} KiB = {peak_kib / 1024:.2f} MiB (target <= 3.5 MiB)  "
      f"{verdict(peak_kib <= 3.5 * 1024)}")
used_ms = (ticks_after - ticks_before) * 1000 / clock_ticks
state = "still waiting at the end" if still_waiting else "NOT waiting any more at the end"
print(f"processor time while waiting 2 s for a held lock: {used_ms:.0f} ms "
      f"(resolution {1000 / clock_ticks:.0f} ms; {state}; seed exit status {seed_status}; target 0)  "
      f"{verdict(used_ms == 0 and still_waiting)}")
EOF

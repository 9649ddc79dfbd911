#!/usr/bin/env python3
"""Side-by-side benchmark of the plug-in against its yardsticks.

    python3 bench/run.py [--build build/release] [--rounds 6] [--net-mib 256]
                         [--disk-mib 128] [--out docs/performance.md]
                         [--peers mover,lean] [--ideal-recv loop|waitall]

Needs a build with -DSQ_BENCH=ON. Runs, interleaved A B A B over several
rounds:
  - network dump and load through the plug-in (bench/plugin_driver) against
    quenda-mover, next to bench/ideal_client against the same mover, with
    client and mover on one CPU, on two CPUs, and unpinned with 1, 2 and 4
    stripes;
  - the same single-stripe network cases against bench/lean_peer, a peer
    that only answers (drops written blocks, serves reads from memory), to
    show the plug-in's own cost without the mover's work per block;
  - disk dump and load through the plug-in next to a plain fwrite/fread loop
    ending with fsync (bench/stdio_disk), in the same directory on the real
    file system (under the build directory);
  - block sizes of 64 KiB and 1 MiB;
then counts system calls per block with strace, and writes the tables into
the output file between its bench markers (or creates it).

As root it re-runs itself inside tests/support/sandbox-run (private mount
namespace, tmpfs /tmp, overlay /etc), so that the registry entry it writes
and the mover's store (on the tmpfs /tmp) never touch the machine's own.
With --tmp disk, an empty directory under the build directory stands for
/tmp instead of the tmpfs.
The trace logs stay off: no /tmp/zududav.log, /tmp/libSybQuenda.log or
/tmp/debugSybQuenda exists in the sandbox.
"""

import argparse
import datetime
import glob
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

KIB = 1024
MIB = 1024 * 1024
GIB = 1024 * MIB
SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARK_BEGIN = "<!-- bench:begin -->"
MARK_END = "<!-- bench:end -->"


def log(*a):
    print(*a, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# One run: N stripe processes started together.


class Run:
    def __init__(self, mbps, cpu_per_gib, rss_kib, mover_cpu_per_gib):
        self.mbps = mbps
        self.cpu_per_gib = cpu_per_gib
        self.rss_kib = rss_kib
        self.mover_cpu_per_gib = mover_cpu_per_gib


def mover_child_cpu(pid):
    """CPU seconds of the mover's reaped connection processes."""
    if pid is None:
        return 0.0
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[13]) + int(fields[14])) / tick  # cutime, cstime


def run_stripes(cmds, cpus=None, mover_pid=None):
    """Starts one process per command, lets them all go at once, and returns
    the aggregate MB/s, CPU seconds per GiB, the largest peak RSS (KiB) and
    the mover's CPU seconds per GiB."""
    def pin():
        if cpus is not None:
            os.sched_setaffinity(0, cpus)

    mover_before = mover_child_cpu(mover_pid)
    procs = [subprocess.Popen(c, stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=pin) for c in cmds]
    for p in procs:
        line = p.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError(f"{cmds[0][0]} did not get ready: {line!r}")
    for p in procs:
        p.stdin.write(b"g")
        p.stdin.close()
    total, starts, ends, cpu, rss = 0, [], [], 0.0, 0
    for p in procs:
        out = p.stdout.read().decode()
        _, status, ru = os.wait4(p.pid, 0)
        p.returncode = status
        m = re.search(r"RESULT bytes=(\d+) start=([\d.]+) end=([\d.]+) hwm_kib=(-?\d+)", out)
        if status != 0 or not m:
            raise RuntimeError(f"stripe failed: {' '.join(p.args)} (status {status})")
        total += int(m.group(1))
        starts.append(float(m.group(2)))
        ends.append(float(m.group(3)))
        cpu += ru.ru_utime + ru.ru_stime
        # ru_maxrss would include the runner's pages from before the exec.
        rss = max(rss, int(m.group(4)) if int(m.group(4)) > 0 else ru.ru_maxrss)
    mover_cpu = 0.0
    if mover_pid is not None:
        time.sleep(0.05)  # let the mover reap its connection processes
        mover_cpu = mover_child_cpu(mover_pid) - mover_before
    seconds = max(ends) - min(starts)
    gib = total / GIB
    return Run(total / seconds / 1e6, cpu / gib, rss, mover_cpu / gib)


# --------------------------------------------------------------------------
# The data mover.


class Mover:
    def __init__(self, exe, store, cpus, name, lean=False):
        self.port_file = f"/tmp/{name}.port"
        if os.path.exists(self.port_file):
            os.unlink(self.port_file)
        self.log = open(f"/tmp/{name}.log", "w")
        cmd = ([exe, "--port-file", self.port_file] if lean else
               [exe, "-l", "127.0.0.1:0", "--port-file", self.port_file, "-d", store, "--hello-timeout", "0"])
        self.proc = subprocess.Popen(
            cmd,
            stdout=self.log, stderr=self.log,
            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        for _ in range(200):
            if os.path.exists(self.port_file):
                break
            time.sleep(0.02)
        with open(self.port_file) as f:
            self.port = int(f.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


# --------------------------------------------------------------------------
# The cases.


class Bench:
    def __init__(self, args):
        self.a = args
        b = os.path.abspath(args.build)
        self.plugin = os.path.join(b, "libSybQuenda.so")
        self.driver = os.path.join(b, "bench", "plugin_driver")
        self.ideal = os.path.join(b, "bench", "ideal_client")
        self.stdio = os.path.join(b, "bench", "stdio_disk")
        self.mover_exe = os.path.join(b, "tools", "quenda-mover", "quenda-mover")
        self.lean_exe = os.path.join(b, "bench", "lean_peer")
        self.peers = [p for p in args.peers.split(",") if p]
        for exe in (self.plugin, self.driver, self.ideal, self.stdio, self.mover_exe) + \
                ((self.lean_exe,) if "lean" in self.peers else ()):
            if not os.path.exists(exe):
                sys.exit(f"missing {exe}: build with -DSQ_BENCH=ON first")
        self.disk_dir = os.path.join(b, "bench-disk")
        self.store = "/tmp/qm-store"
        self.serial = 0
        self.round = 0
        self.results = {}  # key -> {"A": [Run], "B": [Run]}

    def next_id(self):
        self.serial += 1
        return self.serial

    # Network -------------------------------------------------------------

    def net_cmds(self, who, mode, port, block, stripes, run_id):
        per = self.a.net_mib * MIB // stripes
        db = f"{who[0]}{run_id}"
        common = ["--mode", mode, "--stripes", str(stripes), "--block", str(block), "--bytes", str(per),
                  "--server", "BENCH", "--db", db, "--days", "46000", "--time", str(run_id)]
        cmds = []
        for k in range(stripes):
            if who == "plugin":
                cmds.append([self.driver, "--plugin", self.plugin, "--args",
                             f"-hn 127.0.0.1 -s {port} -j 1 -at 1", "--stripe", str(k)] + common)
            else:
                cmds.append([self.ideal, "--host", "127.0.0.1", "--port", str(port), "--stripe", str(k),
                             "--recv", self.a.ideal_recv] + common)
        return cmds

    def order(self, pair):
        """A B in even rounds, B A in odd ones, so that neither side always
        runs first (after a cold start or a burst of the machine's other load)."""
        return pair if self.round % 2 == 0 else pair[::-1]

    def net_case(self, placement, block, stripes, peer="mover"):
        movers = {"mover": (self.mover_cpu0, self.mover_cpu1, self.mover_free),
                  "lean": (self.lean_cpu0, self.lean_cpu1, None)}[peer]
        mover, cpus = {"same": (movers[0], {0}), "split": (movers[1], {0}),
                       "free": (movers[2], None)}[placement]
        ids = {}
        for mode in ("dump", "load"):
            for who in self.order(("plugin", "ideal")):
                if mode == "dump":
                    ids[who] = self.next_id()
                cmds = self.net_cmds(who, mode, mover.port, block, stripes, ids[who])
                r = run_stripes(cmds, cpus, mover.proc.pid)
                key = ("network" if peer == "mover" else "lean", mode, block, stripes, placement)
                self.results.setdefault(key, {"A": [], "B": []})["A" if who == "plugin" else "B"].append(r)
        shutil.rmtree(os.path.join(self.store, "BENCH"), ignore_errors=True)

    # Disk ----------------------------------------------------------------

    def disk_case(self, block, stripes):
        per = self.a.disk_mib * MIB // stripes
        run_id = self.next_id()
        db = f"d{run_id}"
        common = ["--stripes", str(stripes), "--block", str(block), "--bytes", str(per), "--server", "BENCH",
                  "--db", db, "--days", "46000", "--time", str(run_id * 300)]
        stdio_files = [os.path.join(self.disk_dir, f"stdio-{run_id}.{k:02d}") for k in range(stripes)]
        key_dump = ("disk", "dump", block, stripes, "free")
        key_load = ("disk", "load", block, stripes, "free")
        for key in (key_dump, key_load):
            self.results.setdefault(key, {"A": [], "B": []})

        plugin_dump = [[self.driver, "--plugin", self.plugin, "--args", "-disk", "--mode", "dump",
                        "--stripe", str(k)] + common for k in range(stripes)]
        stdio_dump = [[self.stdio, "--mode", "dump", "--file", stdio_files[k], "--block", str(block),
                       "--bytes", str(per)] for k in range(stripes)]
        for side, cmds in self.order((("A", plugin_dump), ("B", stdio_dump))):
            self.results[key_dump][side].append(run_stripes(cmds))

        files = []
        for k in range(stripes):
            found = glob.glob(os.path.join(self.disk_dir, "BENCH", db, f"{db}-{stripes}.DB.*.{k:02d}"))
            if len(found) != 1:
                raise RuntimeError(f"dump file of stripe {k} not found under {self.disk_dir}")
            files.append(found[0])
        plugin_load = [[self.driver, "--plugin", self.plugin, "--args", f"-disk {files[k]}", "--mode", "load",
                        "--stripe", str(k)] + common for k in range(stripes)]
        stdio_load = [[self.stdio, "--mode", "load", "--file", stdio_files[k], "--block", str(block),
                       "--bytes", str(per)] for k in range(stripes)]
        for side, cmds in self.order((("A", plugin_load), ("B", stdio_load))):
            self.results[key_load][side].append(run_stripes(cmds))
        shutil.rmtree(os.path.join(self.disk_dir, "BENCH"), ignore_errors=True)
        for f in stdio_files:
            os.unlink(f)

    # System calls --------------------------------------------------------

    def strace_counts(self, cmd_for, blocks_small, blocks_big):
        """System calls per block: the difference between two runs that
        differ only in their number of blocks, so set-up calls cancel."""
        counts = []
        for n in (blocks_small, blocks_big):
            out = f"/tmp/strace-{n}.txt"
            cmd = ["strace", "-f", "-c", "-o", out] + cmd_for(n)
            p = subprocess.run(cmd, input=b"g", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if p.returncode != 0:
                raise RuntimeError(f"strace run failed: {p.stderr.decode()[-500:]}")
            table = {}
            with open(out) as f:
                for line in f:
                    parts = line.split()
                    # % time, seconds, usecs/call, calls, [errors], syscall
                    if len(parts) >= 5 and re.match(r"^[\d.]+$", parts[0]) and parts[-1] != "total":
                        table[parts[-1]] = int(parts[3])
            counts.append(table)
        per_block = {}
        for name in set(counts[0]) | set(counts[1]):
            d = counts[1].get(name, 0) - counts[0].get(name, 0)
            if d:
                per_block[name] = d / (blocks_big - blocks_small)
        return per_block

    def syscalls(self):
        if not shutil.which("strace"):
            log("strace not found: system calls not counted (scripts/deps.sh installs it)")
            return []
        rows = []
        for block in (64 * KIB, MIB):
            for who in ("plugin", "ideal"):
                def dump_for(n, who=who, block=block):
                    return self._net_cmd_blocks(who, "dump", block, self.next_id(), n)
                rows.append(("network", who, "dump", block, self.strace_counts(dump_for, 16, 144)))
                rows.append(("network", who, "load", block, self._strace_load(who, block)))
            shutil.rmtree(os.path.join(self.store, "BENCH"), ignore_errors=True)
        for block in (64 * KIB, MIB):
            rows.append(("disk", "plugin", "dump", block, self._strace_disk("dump", block)))
            rows.append(("disk", "plugin", "load", block, self._strace_disk("load", block)))
            shutil.rmtree(os.path.join(self.disk_dir, "BENCH"), ignore_errors=True)
        return rows

    def _net_cmd_blocks(self, who, mode, block, rid, blocks):
        db = f"s{who[0]}{rid}"
        cmd = self.net_cmds(who, mode, self.mover_free.port, block, 1, rid)[0]
        cmd[cmd.index("--bytes") + 1] = str(blocks * block)
        cmd[cmd.index("--db") + 1] = db
        return cmd

    def _strace_load(self, who, block):
        # Each traced load needs a stored dump of the same number of blocks.
        def cmd_for(n):
            rid = self.next_id()
            dump = self._net_cmd_blocks(who, "dump", block, rid, n)
            subprocess.run(dump, input=b"g", stdout=subprocess.DEVNULL, check=True)
            return self._net_cmd_blocks(who, "load", block, rid, n)
        return self.strace_counts(cmd_for, 16, 144)

    def _strace_disk(self, mode, block):
        def cmd_for(n):
            rid = self.next_id()
            db = f"t{rid}"
            common = ["--stripes", "1", "--stripe", "0", "--block", str(block), "--bytes", str(n * block),
                      "--server", "BENCH", "--db", db, "--days", "46000", "--time", str(rid * 300)]
            dump = [self.driver, "--plugin", self.plugin, "--args", "-disk", "--mode", "dump"] + common
            if mode == "dump":
                return dump
            subprocess.run(dump, input=b"g", stdout=subprocess.DEVNULL, check=True)
            f = glob.glob(os.path.join(self.disk_dir, "BENCH", db, f"{db}-1.DB.*.00"))[0]
            return [self.driver, "--plugin", self.plugin, "--args", f"-disk {f}", "--mode", "load"] + common
        return self.strace_counts(cmd_for, 16, 144)

    # The whole benchmark -------------------------------------------------

    def run(self):
        os.makedirs(self.disk_dir, exist_ok=True)
        reg = "/etc/HalvernRegistry/Quenda/Instance001/SybaseAgent"
        os.makedirs(reg, exist_ok=True)
        with open(os.path.join(reg, ".properties"), "w") as f:
            f.write(f"sDiskDumpDir {self.disk_dir}\n")
        for marker in ("/tmp/zududav.log", "/tmp/libSybQuenda.log", "/tmp/debugSybQuenda"):
            if os.path.exists(marker):
                sys.exit(f"{marker} exists: the trace logs must be off")
        os.makedirs(self.store, exist_ok=True)
        ncpu = len(os.sched_getaffinity(0))
        self.mover_cpu0 = Mover(self.mover_exe, self.store, {0}, "mover-cpu0")
        self.mover_cpu1 = Mover(self.mover_exe, self.store, {1 % ncpu}, "mover-cpu1")
        self.mover_free = Mover(self.mover_exe, self.store, None, "mover-free")
        self.lean_cpu0 = self.lean_cpu1 = None
        if "lean" in self.peers:
            self.lean_cpu0 = Mover(self.lean_exe, None, {0}, "lean-cpu0", lean=True)
            self.lean_cpu1 = Mover(self.lean_exe, None, {1 % ncpu}, "lean-cpu1", lean=True)
        started = time.time()
        try:
            for rnd in range(self.a.rounds):
                self.round = rnd
                log(f"round {rnd + 1}/{self.a.rounds} ({time.time() - started:.0f} s)")
                for block in (64 * KIB, MIB):
                    for placement in ("same", "split"):
                        for peer in self.order(("mover", "lean")):
                            if peer in self.peers:
                                self.net_case(placement, block, 1, peer)
                    if self.a.single_stripe_network:
                        continue
                    for stripes in (1, 2, 4):
                        self.net_case("free", block, stripes)
                    for stripes in (1, 2, 4):
                        self.disk_case(block, stripes)
            self.sys_rows = []
            if not self.a.single_stripe_network:
                log(f"system calls ({time.time() - started:.0f} s)")
                self.sys_rows = self.syscalls()
        finally:
            for m in (self.mover_cpu0, self.mover_cpu1, self.mover_free, self.lean_cpu0, self.lean_cpu1):
                if m is not None:
                    m.stop()
        self.elapsed = time.time() - started
        self.end_load = " ".join(f"{x:.2f}" for x in os.getloadavg())
        log(f"done in {self.elapsed:.0f} s")


# --------------------------------------------------------------------------
# Report.


def fmt_block(b):
    return f"{b // MIB} MiB" if b >= MIB else f"{b // KIB} KiB"


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024
    load = os.getloadavg()
    return (f"{model}, {os.cpu_count()} CPUs, {mem} MiB RAM, Linux {platform.release()}; "
            f"load average at start {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")


def report(bench, args, started_load):
    placement_text = {"same": "client+mover on CPU 0", "split": "client CPU 0, mover CPU 1", "free": "unpinned"}
    lines = []
    lines.append(f"Command: `{args.command}`  ")
    lines.append(f"Date: {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}  ")
    lines.append(f"Machine: {started_load}  ")
    lines.append("/tmp (trace-file checks, the mover's store): "
                 + ("a tmpfs.  " if args.tmp == "tmpfs" else "a directory on the disk file system.  "))
    lines.append(f"Data per run: {args.net_mib} MiB (network), {args.disk_mib} MiB (disk), split evenly over "
                 f"the stripes; {args.rounds} rounds, A (plug-in) and B (yardstick) interleaved; "
                 f"whole run {bench.elapsed:.0f} s; load average at the end {bench.end_load}.  ")
    lines.append(f"Ideal client: `--recv {args.ideal_recv}` "
                 + ("(a plain loop of receives into head, caller's buffer and tail, no MSG_WAITALL)."
                    if args.ideal_recv == "loop" else "(receives with MSG_WAITALL)."))
    lines.append("")
    lines.append("MB/s = 10^6 bytes per second, median over the rounds, from the first stripe's open to the "
                 "last stripe's close. CPU = user+system seconds of the stripe processes per GiB moved "
                 "(median). Paired ratio = median over the rounds of plug-in MB/s / yardstick MB/s of the same round "
                 "(the two ran back to back, in alternating order); in brackets the lowest and highest of those ratios. RSS = largest peak resident size of one stripe process (VmHWM, max over rounds; getrusage's ru_maxrss would also count the runner's pages from before the exec). "
                 "Mover CPU = the data mover's connection processes, seconds per GiB (median).")
    lines.append("")
    lines.append("| peer / path | op | block | stripes | placement | plug-in MB/s | yardstick MB/s | ratio | paired ratio (spread) | "
                 "plug-in CPU s/GiB | yardstick CPU s/GiB | plug-in RSS MiB | yardstick RSS MiB | "
                 "mover CPU s/GiB (plug-in / ideal) |")
    lines.append("|---|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    summary = {}
    paths = ["lean", "network", "disk"]
    for key in sorted(bench.results, key=lambda k: (paths.index(k[0]), k[2], k[1] != "dump",
                                                    ["same", "split", "free"].index(k[4]), k[3])):
        path, op, block, stripes, placement = key
        a, b = bench.results[key]["A"], bench.results[key]["B"]
        ma = statistics.median(r.mbps for r in a)
        mb = statistics.median(r.mbps for r in b)
        ca = statistics.median(r.cpu_per_gib for r in a)
        cb = statistics.median(r.cpu_per_gib for r in b)
        # A and B of one round ran back to back, under the same load of the
        # machine: the median of their ratios is steadier than the ratio of
        # the medians when the machine is shared.
        ratios = [x.mbps / y.mbps for x, y in zip(a, b)]
        paired = statistics.median(ratios)
        ra = max(r.rss_kib for r in a) / 1024
        rb = max(r.rss_kib for r in b) / 1024
        summary[key] = (ma, mb, ra, paired)
        spread = f"{min(ratios):.2f}-{max(ratios):.2f}"
        mover = "" if path == "disk" else (f"{statistics.median(r.mover_cpu_per_gib for r in a):.2f} / "
                                           f"{statistics.median(r.mover_cpu_per_gib for r in b):.2f}")
        label = {"network": "quenda-mover (ideal client)", "lean": "lean peer (ideal client)",
                 "disk": "disk (fwrite/fread+fsync)"}[path]
        lines.append(f"| {label} | {op} | {fmt_block(block)} | {stripes} | {placement_text[placement]} | "
                     f"{ma:.0f} | {mb:.0f} | {ma / mb:.2f} | {paired:.2f} ({spread}) | {ca:.3f} | {cb:.3f} | {ra:.1f} | {rb:.1f} | {mover} |")
    lines.append("")

    # Targets.
    lines.append("Targets:")
    lines.append("")
    lines.append("| target | figure | met |")
    lines.append("|---|---|---|")
    for path, peer_text in (("lean", "lean peer"), ("network", "quenda-mover")):
        for op in ("dump", "load"):
            for block in (64 * KIB, MIB):
                for placement in ("same", "split"):
                    if (path, op, block, 1, placement) not in summary:
                        continue
                    ma, mb, _, pr = summary[(path, op, block, 1, placement)]
                    lines.append(f"| {peer_text}: network {op} {fmt_block(block)} 1 stripe, "
                                 f"{placement_text[placement]}: plug-in >= 0.90 x ideal | {ma / mb:.2f} "
                                 f"(paired {pr:.2f}) | {'yes' if pr >= 0.90 else 'NO'} |")
    for op in ("dump", "load"):
        for block in (64 * KIB, MIB):
            for stripes in (1, 2, 4):
                if ("disk", op, block, stripes, "free") not in summary:
                    continue
                ma, mb, _, pr = summary[("disk", op, block, stripes, "free")]
                lines.append(f"| disk {op} {fmt_block(block)} {stripes} stripe(s): plug-in >= 0.95 x stdio+fsync | "
                             f"{ma / mb:.2f} (paired {pr:.2f}) | {'yes' if ma / mb >= 0.95 else 'NO'} |")
    for op in ("dump", "load"):
        for block in (64 * KIB, MIB):
            if ("network", op, block, 2, "free") not in summary:
                continue
            one = summary[("network", op, block, 1, "free")][1]
            two = summary[("network", op, block, 2, "free")][1]
            lines.append(f"| mover: ideal client {op} {fmt_block(block)}, 2 stripes >= 1.6 x 1 stripe | "
                         f"{two / one:.2f} | {'yes' if two / one >= 1.6 else 'NO'} |")
    worst = {}
    for key, (_, _, rss, _) in summary.items():
        worst[key[2]] = max(worst.get(key[2], 0), rss)
    for block, rss in sorted(worst.items()):
        limit = (2 * block + 4 * MIB) / MIB
        lines.append(f"| plug-in stripe peak RSS, {fmt_block(block)} blocks <= {limit:.0f} MiB | {rss:.1f} MiB | "
                     f"{'yes' if rss <= limit else 'NO'} |")
    lines.append("")

    if bench.sys_rows:
        lines.append("System calls per block (strace -c -f, logs off; the difference between a run of 144 and "
                     "one of 16 blocks, divided by 128, so set-up calls cancel):")
        lines.append("")
        lines.append("| path | program | op | block | calls per block |")
        lines.append("|---|---|---|---|---|")
        for path, who, op, block, per in bench.sys_rows:
            calls = ", ".join(f"{n} {v:.2f}" for n, v in sorted(per.items(), key=lambda kv: -kv[1]) if v >= 0.05)
            total = sum(v for v in per.values() if v >= 0.05)
            prog = "plug-in" if who == "plugin" else "ideal client"
            lines.append(f"| {path} | {prog} | {op} | {fmt_block(block)} | {total:.2f}: {calls} |")
        lines.append("")
    return "\n".join(lines)


def write_report(path, text):
    block = f"{MARK_BEGIN}\n{text}\n{MARK_END}"
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
        if MARK_BEGIN in old and MARK_END in old:
            new = old[:old.index(MARK_BEGIN)] + block + old[old.index(MARK_END) + len(MARK_END):]
        else:
            new = old.rstrip("\n") + "\n\n" + block + "\n"
    else:
        new = "# Performance\n\n" + block + "\n"
    with open(path, "w") as f:
        f.write(new)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build/release")
    p.add_argument("--rounds", type=int, default=6)
    p.add_argument("--net-mib", type=int, default=256)
    p.add_argument("--disk-mib", type=int, default=128)
    p.add_argument("--out", default="docs/performance.md")
    p.add_argument("--single-stripe-network", action="store_true",
                   help="only the single-stripe network cases in the two placements (more rounds in the same time)")
    p.add_argument("--peers", default="mover,lean",
                   help="network peers: mover (quenda-mover), lean (bench/lean_peer, single-stripe cases)")
    p.add_argument("--ideal-recv", choices=("loop", "waitall"), default="loop",
                   help="how the ideal client takes an answer: a plain receive loop, or MSG_WAITALL")
    p.add_argument("--tmp", choices=("tmpfs", "disk"), default="tmpfs",
                   help="what stands for /tmp in the sandbox: a tmpfs, or an empty directory on the disk file "
                        "system under the build directory (the plug-in checks for its trace files in /tmp on "
                        "every exchange, and tmpfs keeps no record of absent names, so each check costs more there)")
    p.add_argument("--no-sandbox", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.command = "python3 bench/run.py" + "".join(f" {a}" for a in sys.argv[1:] if a != "--no-sandbox")

    if os.environ.get("SQ_SANDBOX") != "1" and not args.no_sandbox:
        if os.geteuid() != 0:
            sys.exit("run as root: the benchmark needs a private mount namespace for /tmp and /etc")
        os.environ["SQ_KEEP_DIRS"] = SRC
        if args.tmp == "disk":
            tmp = os.path.join(os.path.abspath(args.build), "bench-tmp")
            shutil.rmtree(tmp, ignore_errors=True)
            os.makedirs(tmp)
            os.environ["SQ_SANDBOX_TMP_DIR"] = tmp
        sandbox = os.path.join(SRC, "tests", "support", "sandbox-run")
        os.execvp("sh", ["sh", sandbox, sys.executable, os.path.abspath(__file__)] + sys.argv[1:])

    started_load = machine()
    bench = Bench(args)
    bench.run()
    text = report(bench, args, started_load)
    print(text)
    write_report(args.out, text)
    log(f"written to {args.out}")


if __name__ == "__main__":
    main()

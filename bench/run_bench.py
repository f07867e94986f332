#!/usr/bin/env python3
"""The load benchmarks of make bench, measured side by side in one run.

Starts tolve-server, the one-thread minimal server and memcached -t 1, each
on a free loopback port, and drives them with tolve-bench:

  1. the matrix: GET and SET at 50 connections x pipeline 1 and x 16, 100,000
     keys, 32-byte values (prefilled), in interleaved rounds (A B C A B C ...);
     medians and ratios;
  2. Tolve alone: one command of each family, SET of new keys at a memory
     limit beside the same stream without one, a full SCAN and 1000 RANDOMKEY
     at 10^6 keys, resident memory after 10^6 SETs beside memcached, SET
     with a command log synced under --log-fsync always beside everysec, the
     log's size under 10^7 SETs and a rewrite of 10^6 keys under load;
  3. the memcached text protocol: the matrix loads on Tolve's memcached port
     beside memcached -t 1, and a pool of 3 Tolve nodes behind nutcracker
     beside 3 memcached nodes behind the same proxy (the pool file of
     docs/scale-out.md);
  4. the Google Benchmark binaries (their output goes beside the table).

Writes the tables to bench/results/latest.md (or --out). Every server it
started is stopped when it ends, also on failure or interrupt. Every load is
bounded in count and time.
"""

import argparse
import atexit
import datetime
import glob
import json
import os
import signal
import socket
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

KEYS = 100_000
VALUE_SIZE = 32
CONNS = 50
MILLION = 1_000_000


# ---------------------------------------------------------------- servers

def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server process this script started and must stop."""

    running = []

    def __init__(self, name, argv, port):
        self.name, self.argv, self.port = name, argv, port
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        Server.running.append(self)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                err = self.proc.stderr.read().decode(errors="replace")
                raise RuntimeError(f"{self.name} exited at start: {err.strip()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{self.name} does not accept connections on port {self.port}")

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self in Server.running:
            Server.running.remove(self)


def stop_all_servers():
    for server in list(Server.running):
        server.stop()


def on_signal(signum, _frame):
    stop_all_servers()
    sys.exit(128 + signum)


def tolve_server(binary, extra=()):
    port = free_port()
    return Server("tolve-server", [binary, "--port", str(port), *extra], port)


def minimal_server(build):
    port = free_port()
    return Server("minimal_server", [f"{build}/bench/minimal_server", "--port", str(port)], port)


def memcached_server():
    port = free_port()
    argv = ["/usr/bin/memcached", "-t", "1", "-m", "1024", "-l", "127.0.0.1", "-p", str(port), "-U", "0"]
    if os.geteuid() == 0:
        argv += ["-u", "root"]  # memcached refuses to run as root without naming a user
    return Server("memcached", argv, port)


NUTCRACKER = "/usr/sbin/nutcracker"
POOL_BLOCK = "```yaml tolve-pool.yml\n"


def pool_file(repo, listen_port, node_ports):
    """The pool file of docs/scale-out.md, its example ports (22121 for the
    proxy, 11311.. for the nodes) replaced, so the bench measures the pool
    the document tells users to run."""
    with open(os.path.join(repo, "docs", "scale-out.md")) as f:
        doc = f.read()
    start = doc.index(POOL_BLOCK) + len(POOL_BLOCK)
    pool = doc[start:doc.index("```", start)]
    swaps = [("127.0.0.1:22121", listen_port)] + [(f"127.0.0.1:{11311 + i}", p) for i, p in enumerate(node_ports)]
    for example, port in swaps:
        if example not in pool:
            raise RuntimeError(f"the pool file of docs/scale-out.md lacks {example}")
        pool = pool.replace(example, f"127.0.0.1:{port}")
    return pool


def nutcracker_server(repo, workdir, name, node_ports):
    """nutcracker over the nodes' memcached ports, in the foreground, with its
    statistics, log and pid file on free ports and in workdir."""
    port, stats_port = free_port(), free_port()
    conf = os.path.join(workdir, f"{name}.yml")
    with open(conf, "w") as f:
        f.write(pool_file(repo, port, node_ports))
    argv = [NUTCRACKER, "-c", conf, "-s", str(stats_port), "-a", "127.0.0.1",
            "-o", os.path.join(workdir, f"{name}.log"), "-p", os.path.join(workdir, f"{name}.pid")]
    return Server(f"nutcracker ({name})", argv, port)


# ---------------------------------------------------------------- clients

class DavuClient:
    """Just enough of a blocking DAVU client for the calls the load tool
    cannot make (a SCAN walk that follows its cursor, FLUSHALL)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.rd = self.sock.makefile("rb")

    def call(self, *words):
        out = [b"*%d\r\n" % len(words)]
        for w in words:
            w = w if isinstance(w, bytes) else str(w).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(w), w))
        self.sock.sendall(b"".join(out))
        return self.read_reply()

    def read_reply(self):
        line = self.rd.readline()
        kind, rest = line[:1], line[1:-2]
        if kind in (b"+", b":"):
            return rest
        if kind == b"-":
            raise RuntimeError(rest.decode(errors="replace"))
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self.rd.read(n + 2)[:-2]
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.read_reply() for _ in range(n)]
        raise RuntimeError(f"unexpected reply {line!r}")

    def close(self):
        self.sock.close()


def memcached_items(port):
    """curr_items from a memcached-protocol stats call."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(b"stats\r\n")
        text = b""
        while not text.endswith(b"END\r\n"):
            chunk = sock.recv(65536)
            if not chunk:
                break
            text += chunk
    for line in text.decode(errors="replace").splitlines():
        if line.startswith("STAT curr_items "):
            return int(line.split()[2])
    return -1


def dbsize(port):
    client = DavuClient(port)
    n = int(client.call("DBSIZE"))
    client.close()
    return n


def info_fields(port):
    """The name:value lines of INFO as a dict."""
    client = DavuClient(port)
    text = client.call("INFO").decode(errors="replace")
    client.close()
    return dict(line.split(":", 1) for line in text.splitlines() if ":" in line)


class Bench:
    def __init__(self, tool, client_threads, seconds):
        self.tool, self.client_threads, self.seconds = tool, client_threads, seconds

    def run(self, server, *args, **options):
        """One tolve-bench run; returns its JSON summary."""
        return self.start(server, *args, **options).result()

    def start(self, server, *args, protocol="davu", seconds=None, requests=0, conns=CONNS, pipeline=1,
              threads=None):
        """One tolve-bench run started in the background, for loads that run
        side by side; its result() waits for the JSON summary."""
        seconds = seconds or self.seconds
        threads = threads or min(self.client_threads, conns)
        argv = [self.tool, "--port", str(server.port), "--json", "--quiet", "--protocol", protocol,
                "--conns", str(conns), "--threads", str(threads),
                "--pipeline", str(pipeline), "--seconds", str(seconds), "--requests", str(requests),
                "--keyspace", str(KEYS), "--value-size", str(VALUE_SIZE), *args]
        return BenchRun(argv, seconds, " ".join(args))

    def fill(self, server, keys, protocol="davu", prefix="key:", seconds=120):
        """Writes keys prefix0 .. prefix<keys-1> once each."""
        return self.run(server, "--ratio", "1:0", "--key-order", "sequential", "--keyspace", str(keys),
                        "--key-prefix", prefix, protocol=protocol, requests=keys, seconds=seconds, pipeline=16)


class BenchRun:
    """A tolve-bench process running in the background."""

    def __init__(self, argv, seconds, label):
        self.seconds, self.label = seconds, label
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def running(self):
        return self.proc.poll() is None

    def result(self):
        try:
            out, err = self.proc.communicate(timeout=self.seconds + 120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        if not out.strip():
            raise RuntimeError(f"tolve-bench {self.label} failed: {err.strip()}")
        return json.loads(out)


# ---------------------------------------------------------------- formatting

def ops(r):
    text = f"{r['ops_per_sec']:,.0f}"
    if r["errors"] or r["failed_connections"]:
        text += f" ({r['errors']} errors, {r['failed_connections']} failed connections)"
    return text


def ratio(a, b):
    if not b:
        return "-"
    return f"{a / b:.2f}x" if a / b >= 0.1 else f"{a / b:.4f}x"


def latency(r):
    return f"{r['p50_ms']:.3f} / {r['p99_ms']:.3f} / {r['p999_ms']:.3f} / {r['max_ms']:.2f}"


def median_run(runs):
    """The run with the median throughput (its latencies go with it)."""
    ordered = sorted(runs, key=lambda r: r["ops_per_sec"])
    return ordered[len(ordered) // 2]


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


# ---------------------------------------------------------------- sections

SECTIONS = ("matrix", "commands", "eviction", "walk", "fsync", "durability", "pool", "gbench")

MATRIX_CELLS = [("GET", "0:1", 1), ("GET", "0:1", 16), ("SET", "1:0", 1), ("SET", "1:0", 16)]


def run_matrix(bench, participants, rounds, log):
    """participants: list of (label, server, protocol). Interleaves them in
    every round so machine load hits all alike."""
    for label, server, protocol in participants:
        r = bench.fill(server, KEYS, protocol=protocol)
        log(f"prefill {label}: {r['completed']} keys, {r['errors']} errors")
    results = {}
    for cell in MATRIX_CELLS:
        name, mix, pipeline = cell
        for rnd in range(rounds):
            for label, server, protocol in participants:
                r = bench.run(server, "--ratio", mix, protocol=protocol, pipeline=pipeline)
                results.setdefault((cell, label), []).append(r)
                log(f"{name} 50x{pipeline} round {rnd + 1} {label}: {r['ops_per_sec']:,.0f} ops/s")
    return results


def side_by_side(results, participants):
    """Median ops/s of every participant, the first one's ratio to the rest,
    the median rounds' latencies and every round: the tables of one interleaved run."""
    labels = [p[0] for p in participants]
    first = labels[0]
    header = ["Load", *[f"{l} ops/s" for l in labels], *[f"{first} / {l}" for l in labels[1:]]]
    rows, lat_rows, spread = [], [], []
    for cell in MATRIX_CELLS:
        name, _mix, pipeline = cell
        load = f"{name} 50 x {pipeline}"
        med = {l: median_run(results[(cell, l)]) for l in labels}
        rows.append([load, *[ops(med[l]) for l in labels],
                     *[ratio(med[first]["ops_per_sec"], med[l]["ops_per_sec"]) for l in labels[1:]]])
        lat_rows.append([load, *[latency(med[l]) for l in labels]])
        spread.append([load, *[" / ".join(f"{r['ops_per_sec'] / 1000:,.0f}k" for r in results[(cell, l)])
                               for l in labels]])
    every = ["Load", *labels]
    return [table(header, rows), "Latency of the median round, ms (p50 / p99 / p99.9 / max):",
            table(every, lat_rows), "Every round, ops/s:", table(every, spread)]


def matrix_section(results, participants, rounds):
    return "\n\n".join([
        f"## Matrix: {CONNS} connections, {KEYS:,} keys, {VALUE_SIZE}-byte values (median of {rounds} "
        "interleaved rounds)",
        *side_by_side(results, participants),
    ])


COMMANDS = [
    ("INCR", "INCR counter:__rand__"),
    ("LPUSH", "LPUSH list:__rand__ __val__"),
    ("RPOP", "RPOP list:__rand__"),
    ("SADD", "SADD set:__rand__ member:__rand__"),
    ("HSET", "HSET hash:__rand__ field:__rand__ __val__"),
    ("ZADD", "ZADD zset:__rand__ __rand__ member:__rand__"),
    ("ZRANGE 0 9", "ZRANGE zset:__rand__ 0 9"),
]


def commands_section(bench, server, log):
    rows = []
    for name, command in COMMANDS:
        cells = []
        for pipeline in (1, 16):
            r = bench.run(server, "--command", command, pipeline=pipeline)
            log(f"{name} 50x{pipeline}: {r['ops_per_sec']:,.0f} ops/s")
            cells += [ops(r), latency(r)]
        rows.append([f"`{command}`", *cells])
    return "\n\n".join([
        f"## Tolve alone: one command per family ({CONNS} connections, random keys among {KEYS:,}, "
        f"{bench.seconds:g} s per run, one run each)",
        table(["Command", "50 x 1 ops/s", "50 x 1 latency ms", "50 x 16 ops/s", "50 x 16 latency ms"], rows),
        "Latency: p50 / p99 / p99.9 / max. RPOP pops from the lists the LPUSH rows filled.",
    ])


def eviction_section(bench, tolve_bin, rounds, seconds, log):
    """SET of new keys with --maxmemory-mb 32 (filled past the limit first)
    beside the same stream on a server without a limit."""
    limited = tolve_server(tolve_bin, ["--maxmemory-mb", "32"]).start()
    unlimited = tolve_server(tolve_bin).start()
    try:
        warm = bench.fill(limited, MILLION, prefix="warm:", seconds=seconds * 2)
        info = info_fields(limited.port)
        used, limit = info.get("used_memory", "?"), info.get("maxmemory", "?")
        log(f"limit warm-up: {warm['completed']} keys written in {warm['elapsed_s']:.1f} s, "
            f"used_memory {used} of {limit}")
        stream = ("--ratio", "1:0", "--key-order", "sequential", "--keyspace", str(10 ** 12))
        runs = {"limit": [], "none": []}
        for rnd in range(rounds):
            prefix = ("--key-prefix", f"new{rnd}:")
            runs["limit"].append(bench.run(limited, *stream, *prefix, seconds=seconds, requests=MILLION,
                                           pipeline=16))
            client = DavuClient(unlimited.port)
            client.call("FLUSHALL")
            client.close()
            runs["none"].append(bench.run(unlimited, *stream, *prefix, seconds=seconds, requests=MILLION,
                                          pipeline=16))
            log(f"eviction round {rnd + 1}: limit {runs['limit'][-1]['ops_per_sec']:,.0f}, "
                f"none {runs['none'][-1]['ops_per_sec']:,.0f} ops/s")
        lim, free = median_run(runs["limit"]), median_run(runs["none"])
    finally:
        limited.stop()
        unlimited.stop()
    return "\n\n".join([
        f"## SET of new keys at a memory limit (50 x 16, median of {rounds} interleaved rounds, each run "
        f"bounded by {MILLION:,} requests and {seconds:g} s)",
        table(["Server", "ops/s", "latency ms (p50 / p99 / p99.9 / max)"],
              [["--maxmemory-mb 32, past the limit", ops(lim), latency(lim)],
               ["no limit", ops(free), latency(free)],
               ["limit / no limit", ratio(lim["ops_per_sec"], free["ops_per_sec"]), ""]]),
        f"The limited server was first filled with {warm['completed']:,} keys in {warm['elapsed_s']:.1f} s "
        f"(bound {MILLION:,} keys, {seconds * 2:g} s); INFO then read used_memory {used} of maxmemory {limit}, "
        "so the measured SETs run at the limit.",
    ])


def fsync_section(bench, tolve_bin, build, rounds, log):
    """SET 50 x 1 with a command log under --log-fsync always beside
    everysec (and no, where the server never syncs), in interleaved rounds, with the log's syncs per second (INFO
    aof_fsyncs before and after each run): under always the syncs of one
    loop pass are grouped, so they must stay far below the write rate. The
    logs lie in the build directory, on a real disk (a sync on tmpfs costs
    nothing)."""
    log_dir = tempfile.mkdtemp(prefix="fsync-logs-", dir=build)
    policies = ("always", "everysec", "no")
    servers = {p: tolve_server(tolve_bin, ["--log", os.path.join(log_dir, f"{p}.log"), "--log-fsync", p])
               for p in policies}
    runs = {p: [] for p in policies}
    try:
        for server in servers.values():
            server.start()
        for rnd in range(rounds):
            for p in policies:
                before = int(info_fields(servers[p].port)["aof_fsyncs"])
                r = bench.run(servers[p], "--ratio", "1:0", pipeline=1)
                r["fsyncs"] = int(info_fields(servers[p].port)["aof_fsyncs"]) - before
                runs[p].append(r)
                log(f"fsync {p} round {rnd + 1}: {r['ops_per_sec']:,.0f} SET/s, "
                    f"{r['fsyncs'] / r['elapsed_s']:,.0f} fdatasync/s")
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(log_dir, ignore_errors=True)
    rows = []
    for p in policies:
        m = median_run(runs[p])
        per_sync = f"{m['completed'] / m['fsyncs']:,.1f}" if m["fsyncs"] else "-"
        rows.append([f"--log-fsync {p}", ops(m), f"{m['fsyncs'] / m['elapsed_s']:,.0f}", per_sync, latency(m)])
    always, everysec = median_run(runs["always"]), median_run(runs["everysec"])
    rows.append(["always / everysec", ratio(always["ops_per_sec"], everysec["ops_per_sec"]), "", "", ""])
    return "\n\n".join([
        f"## SET with the command log synced: always beside everysec and no (50 x 1, median of {rounds} "
        "interleaved rounds)",
        table(["Server", "SET/s", "fdatasync/s", "SETs per fdatasync", "latency ms (p50 / p99 / p99.9 / max)"],
              rows),
        "fdatasync/s is INFO aof_fsyncs over the run. Under always each pass of the loop syncs once for every "
        "write it served before any of their replies leaves, so at 50 connections one sync covers many SETs; "
        "everysec syncs once a second in a background thread; under no the server never syncs.",
    ])


class InfoSampler:
    """Reads INFO and the size of the log's files on disk every `interval`
    seconds, on its own connection and thread, until stop(). Each sample is
    (monotonic time, INFO fields, bytes of the log, bytes of every file of
    the log's name in its folder: the log and a rewrite's temporary file)."""

    def __init__(self, port, log_path, interval):
        self.port, self.log_path, self.interval = port, log_path, interval
        self.samples = []
        self.error = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=30)

    def _sizes(self):
        folder, name = os.path.split(self.log_path)
        log_bytes, all_bytes = 0, 0
        for entry in os.scandir(folder):
            if entry.name.startswith(name):
                try:
                    size = entry.stat().st_size
                except FileNotFoundError:  # renamed away between the listing and the look
                    continue
                all_bytes += size
                if entry.name == name:
                    log_bytes = size
        return log_bytes, all_bytes

    def _run(self):
        try:
            client = DavuClient(self.port)
            while not self._stop.is_set():
                text = client.call("INFO").decode(errors="replace")
                fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
                self.samples.append((time.monotonic(), fields, *self._sizes()))
                self._stop.wait(self.interval)
            client.close()
        except (OSError, RuntimeError) as e:
            self.error = e


def rewriting(sample):
    return sample[1].get("aof_rewrite_in_progress") == "1"


def rate_while_rewriting(samples):
    """Commands per second over the sampled intervals that a rewrite spans
    from end to end, and the share of the sampled time they cover."""
    commands, seconds, total = 0, 0.0, 0.0
    for a, b in zip(samples, samples[1:]):
        dt = b[0] - a[0]
        total += dt
        if rewriting(a) and rewriting(b) and a[1].get("aof_rewrites") == b[1].get("aof_rewrites"):
            commands += int(b[1]["total_commands_processed"]) - int(a[1]["total_commands_processed"])
            seconds += dt
    return (commands / seconds if seconds else 0.0), (seconds / total if total else 0.0)


MIB = 1 << 20
GROWTH_SETS = 10 * MILLION
AUTO_REWRITE_MIN_SIZE = 64 * MIB  # the server's default auto-aof-rewrite-min-size
REWRITE_ROUNDS, REWRITE_SECONDS = 3, 5


def log_growth(bench, tolve_bin, log_dir, log):
    """10^7 SETs over 10^5 keys (50 x 16) into a server with the default
    settings and a log, and the same stream into one without a log."""
    stream = ("--ratio", "1:0")
    plain = tolve_server(tolve_bin).start()
    try:
        none = bench.run(plain, *stream, requests=GROWTH_SETS, seconds=240, pipeline=16)
    finally:
        plain.stop()
    log(f"growth: no log {none['ops_per_sec']:,.0f} SET/s")
    path = os.path.join(log_dir, "growth.log")
    logged = tolve_server(tolve_bin, ["--log", path]).start()
    try:
        with InfoSampler(logged.port, path, interval=0.002) as sampler:
            with_log = bench.run(logged, *stream, requests=GROWTH_SETS, seconds=240, pipeline=16)
        final = info_fields(logged.port)
    finally:
        logged.stop()
    samples = sampler.samples
    if sampler.error or len(samples) < 2:
        raise RuntimeError(f"growth: INFO sampling failed: {sampler.error}")
    during, share = rate_while_rewriting(samples)
    rewritten = max(int(s[1]["aof_base_size"]) for s in samples if int(s[1].get("aof_rewrites", "0")) > 0) \
        if int(final["aof_rewrites"]) > 0 else 0
    result = {
        "none": none, "log": with_log, "during": during, "share": share,
        "largest_log": max(s[2] for s in samples), "largest_files": max(s[3] for s in samples),
        "rewritten": rewritten, "rewrites": int(final["aof_rewrites"]),
        "final_log": int(final["aof_current_size"]), "samples": len(samples),
        "longest_pass_us": int(final.get("longest_loop_pass_usec", "0")),
    }
    log(f"growth: log {with_log['ops_per_sec']:,.0f} SET/s, {during:,.0f} while rewriting "
        f"({share:.0%} of the run), {result['rewrites']} rewrites, largest log {result['largest_log']:,} bytes")
    return result


def run_loads(bench, server, keys, seconds):
    """GET 50 x 1 (measured) beside SET 10 x 1 over the same keys, which
    also writes behind and ahead of a rewrite's walk."""
    gets = bench.start(server, "--ratio", "0:1", "--keyspace", str(keys), seconds=seconds, pipeline=1)
    sets = bench.start(server, "--ratio", "1:0", "--keyspace", str(keys), seconds=seconds, conns=10, threads=1)
    return gets, sets


def quiet_column(bench, server, ctl, seconds):
    """The load alone: (GET result, SET result, longest pass in us)."""
    ctl.call("CONFIG", "RESETSTAT")
    gets, sets = run_loads(bench, server, MILLION, seconds)
    return {"get": gets.result(), "set": sets.result(),
            "pass_us": int(info_fields(server.port)["longest_loop_pass_usec"])}


def rewriting_column(bench, server, ctl, path, seconds):
    """The same load with a rewrite started again as soon as one ends."""
    ctl.call("CONFIG", "RESETSTAT")
    done_before = int(info_fields(server.port)["aof_rewrites"])
    gets, sets = run_loads(bench, server, MILLION, seconds)
    with InfoSampler(server.port, path, interval=0.02) as sampler:
        while gets.running() or sets.running():
            last = sampler.samples[-1] if sampler.samples else None
            if last is not None and not rewriting(last):
                try:
                    ctl.call("BGREWRITEAOF")
                except RuntimeError as e:
                    if "already" not in str(e):  # else the sample was older than the running one's start
                        raise
            time.sleep(0.02)
        loaded = {"get": gets.result(), "set": sets.result()}
    fields = info_fields(server.port)
    loaded.update(pass_us=int(fields["longest_loop_pass_usec"]),
                  rewrites=int(fields["aof_rewrites"]) - done_before,
                  share=rate_while_rewriting(sampler.samples)[1],
                  rewritten_size=int(fields["aof_base_size"]))
    return loaded


def rewrite_under_load(bench, tolve_bin, log_dir, rounds, seconds, log):
    """A rewrite of 10^6 keys, started again as soon as one ends, under GET
    and SET load, beside the same load with no rewrite, in interleaved
    rounds (the longest pass is a maximum: one preemption of the worker on
    a busy machine sets it, so the rounds show how far to trust it). Then
    the restart on the rewritten log."""
    path = os.path.join(log_dir, "million.log")
    server = tolve_server(tolve_bin, ["--log", path]).start()
    out = {"quiet": [], "rewriting": []}
    try:
        ctl = DavuClient(server.port)
        ctl.call("CONFIG", "SET", "auto-aof-rewrite-percentage", "0")  # only the rewrites started here
        fill = bench.fill(server, MILLION)
        log(f"rewrite: {fill['completed']:,} keys written, log {os.path.getsize(path):,} bytes")
        for rnd in range(rounds):
            out["quiet"].append(quiet_column(bench, server, ctl, seconds))
            out["rewriting"].append(rewriting_column(bench, server, ctl, path, seconds))
            q, w = out["quiet"][-1], out["rewriting"][-1]
            log(f"rewrite round {rnd + 1}: no rewrite GET p99 {q['get']['p99_ms']:.3f} ms, longest pass "
                f"{q['pass_us'] / 1000:.2f} ms; {w['rewrites']} rewrites, GET p99 {w['get']['p99_ms']:.3f} ms, "
                f"longest pass {w['pass_us'] / 1000:.2f} ms")
        deadline = time.monotonic() + 120
        while info_fields(server.port)["aof_rewrite_in_progress"] == "1" and time.monotonic() < deadline:
            time.sleep(0.05)
        out["rewrite_seconds"] = info_fields(server.port).get("aof_last_rewrite_time_sec", "?")
        ctl.close()
    finally:
        server.stop()
    restart = tolve_server(tolve_bin, ["--log", path])
    began = time.monotonic()
    restart.start()
    out["restart_s"] = time.monotonic() - began
    try:
        out["restart_keys"] = int(info_fields(restart.port)["db0"].split(",")[0].split("=")[1])
    finally:
        restart.stop()
    log(f"rewrite: restart with {out['restart_keys']:,} keys listened after {out['restart_s']:.2f} s")
    return out


def durability_section(bench, tolve_bin, build, log):
    """The command log's size and cost: its growth under 10^7 SETs with the
    default settings, and a rewrite of 10^6 keys under load. The logs lie in
    the build directory, on a real disk."""
    log_dir = tempfile.mkdtemp(prefix="durability-logs-", dir=build)
    try:
        g = log_growth(bench, tolve_bin, log_dir, log)
        r = rewrite_under_load(bench, tolve_bin, log_dir, REWRITE_ROUNDS, REWRITE_SECONDS, log)
    finally:
        shutil.rmtree(log_dir, ignore_errors=True)

    bound = 2 * max(AUTO_REWRITE_MIN_SIZE, 2 * g["rewritten"])
    none_rate = g["none"]["ops_per_sec"]
    growth_rows = [
        ["largest log seen", f"{g['largest_log']:,} bytes ({g['largest_log'] / MIB:.1f} MiB)",
         f"<= {bound:,} bytes ({bound / MIB:.0f} MiB): " + ("met" if g["largest_log"] <= bound else "NOT met")],
        ["largest log + rewrite file seen", f"{g['largest_files']:,} bytes ({g['largest_files'] / MIB:.1f} MiB)",
         "the disk space the log takes at its peak"],
        ["rewritten size (largest aof_base_size)", f"{g['rewritten']:,} bytes ({g['rewritten'] / MIB:.1f} MiB)", ""],
        ["log at the end", f"{g['final_log']:,} bytes", f"{g['rewrites']} rewrites, all automatic"],
        ["SET/s, no log", ops(g["none"]), ""],
        ["SET/s with the log, whole run", ops(g["log"]), ratio(g["log"]["ops_per_sec"], none_rate) + " of no log"],
        ["SET/s with the log, while a rewrite runs", f"{g['during']:,.0f}",
         ratio(g["during"], none_rate) + " of no log (goal >= 0.8x: "
         + ("met" if g["during"] >= 0.8 * none_rate else "NOT met") + f"); a rewrite ran {g['share']:.0%} of the run"],
    ]
    def median_by_pass(column):
        ordered = sorted(column, key=lambda c: c["pass_us"])
        return ordered[len(ordered) // 2]

    quiet, busy = median_by_pass(r["quiet"]), median_by_pass(r["rewriting"])
    passes = lambda column: " / ".join(f"{c['pass_us'] / 1000:.1f}" for c in column)
    rewrite_rows = [
        ["longest loop pass, median round (INFO longest_loop_pass_usec)", f"{quiet['pass_us'] / 1000:.2f} ms",
         f"{busy['pass_us'] / 1000:.2f} ms (goal <= 10 ms: " + ("met" if busy["pass_us"] <= 10_000 else "NOT met")
         + ")"],
        ["longest loop pass, every round (ms)", passes(r["quiet"]), passes(r["rewriting"])],
        ["GET 50 x 1: p50 / p99 / p99.9 / max ms (that round)", latency(quiet["get"]), latency(busy["get"])],
        ["GET 50 x 1 p99, every round (ms)", " / ".join(f"{c['get']['p99_ms']:.2f}" for c in r["quiet"]),
         " / ".join(f"{c['get']['p99_ms']:.2f}" for c in r["rewriting"])],
        ["GET 50 x 1 ops/s (that round)", ops(quiet["get"]), ops(busy["get"])],
        ["SET 10 x 1 ops/s, same keys (that round)", ops(quiet["set"]), ops(busy["set"])],
        ["rewrites completed, every round", "0 (automatic rewrite off)",
         " / ".join(str(c["rewrites"]) for c in r["rewriting"])
         + f" ({busy['rewritten_size']:,} bytes each; one ran {busy['share']:.0%} of the sampled time)"],
    ]
    return "\n\n".join([
        f"## Command log growth: {GROWTH_SETS:,} SETs over {KEYS:,} keys ({VALUE_SIZE}-byte values, 50 x 16), "
        "default settings",
        table(["Figure", "Value", "Against"], growth_rows),
        f"INFO and the files' sizes were sampled every 2 ms ({g['samples']:,} samples). The bound is 2 x max(64 MiB, "
        "twice the rewritten size). The rate while a rewrite runs counts the commands between two samples that "
        "both saw the same rewrite in progress. The no-log run came first, on its own server.",
        f"## A rewrite of {MILLION:,} keys under load ({REWRITE_ROUNDS} interleaved rounds of {REWRITE_SECONDS} s "
        "per column, rewrites back to back in the second)",
        table(["Figure", "no rewrite", "rewrites running"], rewrite_rows),
        f"The server was filled with {MILLION:,} keys first; CONFIG RESETSTAT began each run. The longest pass "
        "is a maximum, which one preemption of the worker sets on a busy machine: the no-rewrite column shows "
        "that floor. After the last "
        f"rewrite a restart on the log listened after {r['restart_s']:.2f} s with {r['restart_keys']:,} keys.",
    ])


def scan_walk(port, budget_s):
    """SCAN cursor COUNT 100 until the cursor comes back 0, or until the time
    budget is spent. Returns (calls, seconds, complete, distinct keys)."""
    client = DavuClient(port)
    cursor, calls, seen = b"0", 0, set()
    start = time.monotonic()
    while True:
        cursor, keys = client.call("SCAN", cursor, "COUNT", 100)
        calls += 1
        seen.update(keys)
        if cursor == b"0" or time.monotonic() - start > budget_s:
            break
    elapsed = time.monotonic() - start
    client.close()
    return calls, elapsed, cursor == b"0", len(seen)


def walk_and_memory_section(bench, tolve_bin, scan_budget_s, log):
    tolve = tolve_server(tolve_bin).start()
    memcached = memcached_server().start()
    try:
        base = {"Tolve": tolve.rss_kib(), "memcached": memcached.rss_kib()}
        fills = {"Tolve": bench.fill(tolve, MILLION),
                 "memcached": bench.fill(memcached, MILLION, protocol="memcached")}
        rss = {"Tolve": tolve.rss_kib(), "memcached": memcached.rss_kib()}
        for name in rss:
            log(f"{name}: {fills[name]['completed']} SETs, RSS {rss[name]} KiB")
        calls, elapsed, complete, distinct = scan_walk(tolve.port, scan_budget_s)
        log(f"SCAN: {calls} calls in {elapsed:.2f} s, complete {complete}, {distinct} keys")
        rk = bench.run(tolve, "--command", "RANDOMKEY", conns=1, requests=1000, seconds=60)
        log(f"RANDOMKEY: {rk['completed']} in {rk['elapsed_s']:.2f} s")
    finally:
        tolve.stop()
        memcached.stop()

    mem_rows = []
    for name in ("Tolve", "memcached"):
        n = fills[name]["completed"]
        mem_rows.append([name, f"{n:,}", f"{rss[name]:,}", f"{rss[name] * 1024 / n:.0f}",
                         f"{(rss[name] - base[name]) * 1024 / n:.0f}"])
    mem_rows.append(["Tolve / memcached", "", ratio(rss["Tolve"], rss["memcached"]), "", ""])

    if complete:
        scan_time = f"{elapsed:.2f} s (measured, {calls:,} calls, {distinct:,} distinct keys returned)"
    else:
        per_call = elapsed / calls
        total_calls = -(-MILLION // 100)
        scan_time = (f"about {per_call * total_calls:,.0f} s (extrapolated: {calls:,} calls took {elapsed:.1f} s, "
                     f"{per_call * 1000:.1f} ms per call, x {total_calls:,} calls)")
    if rk["completed"] >= 1000:
        rk_time = f"{rk['elapsed_s']:.3f} s (measured, {rk['elapsed_s'] * 1000 / rk['completed']:.3f} ms per call)"
    else:
        per = rk["elapsed_s"] / max(rk["completed"], 1)
        rk_time = f"about {per * 1000:.1f} s (extrapolated from {rk['completed']} calls in {rk['elapsed_s']:.1f} s)"
    return "\n\n".join([
        f"## Key-space walking at {MILLION:,} keys (Tolve alone, one connection)",
        table(["Operation", "Time"],
              [["full `SCAN cursor COUNT 100` iteration until cursor 0", scan_time],
               ["1000 x `RANDOMKEY`", rk_time + (f", {rk['errors']} errors" if rk["errors"] else "")]]),
        f"## Resident memory after {MILLION:,} SETs of {VALUE_SIZE}-byte values (keys \"key:0\" .. "
        f"\"key:999999\", fresh servers)",
        table(["Server", "keys", "VmRSS KiB", "bytes per key (RSS / keys)", "bytes per key (growth / keys)"],
              mem_rows),
    ])


def memcached_protocol_section(results, participants, rounds, tolve_has_mc_port):
    title = (f"## memcached text protocol: Tolve's memcached port beside memcached -t 1 (the matrix loads, "
             f"median of {rounds} interleaved rounds)")
    note = ("memcached 1.6.18 answers every pipelined text `get` with a sendmsg of its own (seen with strace: "
            "16 gets read in one read, 16 sendmsg calls), so its GET 50 x 16 stays near its GET 50 x 1 rate; "
            "its pipelined sets are answered in one write.")
    if not tolve_has_mc_port:
        return "\n\n".join([title, "skipped: tolve-server has no --memcached-port flag"])
    return "\n\n".join([title, *side_by_side(results, participants), note])


def pool_section(bench, repo, tolve_bin, tolve_has_mc_port, rounds, log):
    """3 Tolve nodes behind nutcracker beside 3 memcached -t 1 nodes behind
    the same proxy, the matrix loads through each proxy."""
    title = (f"## A pool of 3 nodes behind nutcracker (docs/scale-out.md's pool file, the matrix loads through the "
             f"proxy, median of {rounds} interleaved rounds)")
    if not tolve_has_mc_port:
        return "\n\n".join([title, "skipped: tolve-server has no --memcached-port flag"])
    if not os.access(NUTCRACKER, os.X_OK):
        return "\n\n".join([title, f"skipped: {NUTCRACKER} is missing (Debian package nutcracker)"])
    with tempfile.TemporaryDirectory(prefix="tolve-bench-pool-") as workdir:
        try:
            tolve_mc_ports = [free_port() for _ in range(3)]
            tolve_nodes = [tolve_server(tolve_bin, ["--memcached-port", str(p)]).start() for p in tolve_mc_ports]
            mc_nodes = [memcached_server().start() for _ in range(3)]
            participants = [
                ("3 Tolve nodes", nutcracker_server(repo, workdir, "tolve", tolve_mc_ports).start(), "memcached"),
                ("3 memcached nodes", nutcracker_server(repo, workdir, "memcached", [n.port for n in mc_nodes])
                 .start(), "memcached"),
            ]
            results = run_matrix(bench, participants, rounds, log)
            spread = [", ".join(f"{dbsize(n.port):,}" for n in tolve_nodes),
                      ", ".join(f"{memcached_items(n.port):,}" for n in mc_nodes)]
        finally:
            stop_all_servers()
    return "\n\n".join([
        title,
        *side_by_side(results, participants),
        f"Keys per node after the runs (of {KEYS:,} prefilled through the proxy): Tolve nodes {spread[0]} (DBSIZE); "
        f"memcached nodes {spread[1]} (curr_items). The two pools' nodes listen on different ports, which are "
        "the names the ring hashes, so their shares differ. One proxy thread carries every request, so both "
        "pools are bounded by it. It sends the requests of all clients to a node over one connection, so "
        "a node sees them pipelined even at 50 x 1.",
    ])


def run_gbench(build, out_path, log):
    rows = []
    with open(out_path, "w") as out:
        for binary in sorted(glob.glob(f"{build}/bench/bench_*")):
            name = os.path.basename(binary)
            start = time.monotonic()
            done = subprocess.run([binary], capture_output=True, text=True, timeout=900)
            took = time.monotonic() - start
            out.write(f"==== {name} ({took:.0f} s, exit {done.returncode})\n{done.stdout}\n")
            count = sum(1 for line in done.stdout.splitlines() if line.startswith("BM_"))
            rows.append([f"`{name}`", count, f"{took:.0f} s", "ok" if done.returncode == 0 else
                         f"exit {done.returncode}"])
            log(f"{name}: {count} benchmarks in {took:.0f} s")
    return rows


# ---------------------------------------------------------------- main

def machine_header(repo):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    commit = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    subject = subprocess.run(["git", "-C", repo, "log", "-1", "--format=%s"], capture_output=True,
                             text=True).stdout.strip()
    return (f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC\n"
            f"- Machine: `nproc` = {os.cpu_count()}, CPU: {cpu}, load average at start: "
            f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}\n"
            f"- Commit: {commit}{' (with uncommitted changes)' if dirty else ''} \"{subject}\"\n"
            f"- Release build; every server on 127.0.0.1; load from tolve-bench (checks every reply)")


def measure_load(bench, repo, build, tolve_bin, chosen, rounds, scan_budget, log):
    """Runs the chosen load sections; returns their texts."""
    help_text = subprocess.run([tolve_bin, "--help"], capture_output=True, text=True).stdout
    tolve_has_mc_port = "--memcached-port" in help_text
    sections = []
    tolve_mc_port = free_port()
    tolve = tolve_server(tolve_bin, ["--memcached-port", str(tolve_mc_port)] if tolve_has_mc_port else [])
    memcached = memcached_server()
    davu_participants = [("Tolve", tolve, "davu"), ("minimal", minimal_server(build), "davu"),
                         ("memcached -t 1", memcached, "memcached")]
    # The memcached port belongs to the Tolve process above: one server, both
    # protocols, as users run it.
    mc_participants = [("Tolve memcached port", Server("tolve-server memcached port", [], tolve_mc_port),
                        "memcached"), ("memcached -t 1", memcached, "memcached")]
    participants = davu_participants + (mc_participants[:1] if tolve_has_mc_port else [])
    if chosen & {"matrix", "commands"}:
        try:
            for _label, server, _protocol in participants:
                if server.argv:
                    server.start()
            if "matrix" in chosen:
                results = run_matrix(bench, participants, rounds, log)
                sections.append(matrix_section(results, davu_participants, rounds))
            if "commands" in chosen:
                sections.append(commands_section(bench, tolve, log))
            if "matrix" in chosen:
                sections.append(memcached_protocol_section(results, mc_participants, rounds, tolve_has_mc_port))
        finally:
            stop_all_servers()
    if "pool" in chosen:
        sections.append(pool_section(bench, repo, tolve_bin, tolve_has_mc_port, rounds, log))
    if "eviction" in chosen:
        sections.append(eviction_section(bench, tolve_bin, rounds, 5, log))
    if "walk" in chosen:
        sections.append(walk_and_memory_section(bench, tolve_bin, scan_budget, log))
    if "fsync" in chosen:
        sections.append(fsync_section(bench, tolve_bin, build, rounds, log))
    if "durability" in chosen:
        sections.append(durability_section(bench, tolve_bin, build, log))
    return sections


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(here)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(repo, "build", "bench"))
    ap.add_argument("--out", default=os.path.join(here, "results", "latest.md"))
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds of the matrix (at least 3)")
    ap.add_argument("--seconds", type=float, default=3, help="length of one timed run")
    ap.add_argument("--client-threads", type=int, default=2, help="tolve-bench client threads")
    ap.add_argument("--scan-budget", type=float, default=20,
                    help="seconds the SCAN walk may take before it is extrapolated")
    ap.add_argument("--tolve-server", help="tolve-server binary to measure (default: the one of --build-dir), "
                    "e.g. another branch's build")
    ap.add_argument("--sections", default=",".join(SECTIONS),
                    help=f"comma-separated subset of {','.join(SECTIONS)} (default: all)")
    ap.add_argument("--skip-gbench", action="store_true", help="do not run the Google Benchmark binaries")
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    rounds = max(args.rounds, 3)
    tolve_bin = os.path.abspath(args.tolve_server or f"{build}/app/tolve-server")
    chosen = set(args.sections.split(","))
    if not chosen <= set(SECTIONS):
        sys.exit(f"run_bench: unknown section in {args.sections}; choose from {','.join(SECTIONS)}")
    if args.skip_gbench:
        chosen.discard("gbench")
    for path in (tolve_bin, f"{build}/app/tolve-bench", f"{build}/bench/minimal_server",
                 "/usr/bin/memcached"):
        if not os.access(path, os.X_OK):
            sys.exit(f"run_bench: {path} is missing (memcached comes from the Debian package memcached; "
                     "the rest from a build with -DTOLVE_BENCH=ON)")

    atexit.register(stop_all_servers)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    def log(text):
        print(f"[bench] {text}", file=sys.stderr, flush=True)

    header = machine_header(repo)
    if args.tolve_server:
        header += f"\n- tolve-server measured: {tolve_bin}"
    bench = Bench(f"{build}/app/tolve-bench", args.client_threads, args.seconds)
    started = time.monotonic()
    sections = measure_load(bench, repo, build, tolve_bin, chosen, rounds, args.scan_budget, log)
    load_seconds = time.monotonic() - started

    gbench_note = "Google Benchmark binaries: not run this time."
    if "gbench" in chosen:
        gbench_file = os.path.splitext(args.out)[0] + "-gbench.txt"
        rows = run_gbench(build, gbench_file, log)
        gbench_note = "\n\n".join([
            f"## Google Benchmark binaries (full output: `{os.path.relpath(gbench_file, here)}`)",
            table(["Binary", "benchmarks", "time", "result"], rows)])

    title = os.path.splitext(os.path.basename(args.out))[0]
    with open(args.out, "w") as out:
        out.write(f"# make bench: {title}\n\n{header}\n- Load benchmarks took {load_seconds:.0f} s\n\n")
        out.write("\n\n".join(sections + [gbench_note]) + "\n")
    log(f"wrote {args.out}")


if __name__ == "__main__":
    main()

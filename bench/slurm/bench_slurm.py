#!/usr/bin/env python3
"""Benchmark of following jobs on the live local Slurm cluster (run by hand, not a test).

    bench/slurm/bench_slurm.py --binary <build>/bin/hxbserver [--jobs 100 1000 5000]
                               [--seconds 120] [--modes shared perjob]

For each job count N and each way of polling (shared: one squeue answer per round for all
tracked jobs, the default; perjob: Batchbay/poll_per_job=true, one squeue per job) it starts a
fresh server and submits N short jobs (sleep 1) the way the design client does (XML-RPC
startJobv2, REST finishedUploading) while the partition "debug" is DOWN, so Slurm queues them
but starts none: all N are tracked when the partition comes UP again. It reports the time the
server took to submit them, then for at most --seconds follows the jobs (the job list read
every 0.02 s) and reports
  - the time from a job's end to the server showing it "finished": p50 and p95 over the jobs
    that ended in the window. A job's end is the moment its script wrote its last line (each
    job records it to the microsecond), so the figure includes Slurm's own completion steps;
  - every squeue the server ran (timed by a wrapper first on its PATH): calls per second, how
    long each took, and how often each tracked job was polled;
  - Slurm RPCs per second from sdiag: the job information requests (the server's polling) and
    all message types (which include Slurm's own completion messages, one or two per job);
  - the server's CPU use (which includes answering this script's job list fifty times a second).
Needs root (sdiag --reset, scontrol update) and scripts/local-slurm.sh start; puts the
partition back UP and cancels its own jobs at the end. On Slurm 24.11 or 26.05 (which filter the
answer by --jobs) run it with that cluster's commands first:
    HXB_SLURM_BINDIR=$(scripts/modern-slurm.sh bindir 24.11) bench/slurm/bench_slurm.py ...
"""
import argparse
import base64
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
import xmlrpc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "integration"))
import hxbtest  # noqa: E402

AUTH = "Basic " + base64.b64encode(b"admin:tansy").decode()


def rest(port, path, method="POST"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request(method, path, headers={"Authorization": AUTH})
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, body


def sdiag_counts():
    text = subprocess.run(["sdiag"], capture_output=True, text=True).stdout
    by_type = text.split("Remote Procedure Call statistics by message type")[1].split("Remote Procedure Call statistics by user")[0]
    counts = {m.group(1): int(m.group(2)) for m in re.finditer(r"(\w+)\s+\(\s*\d+\)\s+count:(\d+)", by_type)}
    return counts


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def read_ends(folder):
    ends = {}
    for name in os.listdir(folder):
        try:
            with open(os.path.join(folder, name)) as f:
                ends[int(name)] = float(f.read())
        except (OSError, ValueError):
            pass
    return ends


SQUEUE_WRAPPER = """#!/bin/bash
# Times every squeue the server runs: start and end on one line.
s=$EPOCHREALTIME
%s "$@"
rc=$?
echo "$s $EPOCHREALTIME" >> %s
exit $rc
"""


def partition_state(state):
    subprocess.run(["scontrol", "update", "PartitionName=debug", "State=" + state], check=True)


def run(jobs, seconds, mode):
    server = hxbtest.Server(config={"Core": {"oversubscribe": "true"},
                                    "Batchbay": {"poll_per_job": "true" if mode == "perjob" else "false"}})
    scripts = os.path.join(server.bin, "data", "scripts")
    os.makedirs(scripts, exist_ok=True)
    slurm_ids = {}
    ends_dir = os.path.join(server.root, "ends")
    os.makedirs(ends_dir, exist_ok=True)
    with open(os.path.join(scripts, "tick.sh"), "w") as f:
        f.write("#!/bin/bash\nsleep 1\ndate +%%s.%%N > %s/$SLURM_JOB_ID\n" % ends_dir)
    wrap = os.path.join(server.root, "wrap")
    os.makedirs(wrap)
    squeue_log = os.path.join(server.root, "squeue.times")
    with open(os.path.join(wrap, "squeue"), "w") as f:
        f.write(SQUEUE_WRAPPER % (shutil.which("squeue"), squeue_log))
    os.chmod(os.path.join(wrap, "squeue"), 0o755)
    try:
        server.start(env={"PATH": wrap + ":" + os.environ["PATH"]})
        port = server.port
        rpc = xmlrpc.client.ServerProxy("http://admin:tansy@127.0.0.1:%d/RPC2" % port)
        app = rpc.sshResourceManager.getActiveApplications(1)["Apps"][0]["appId"]
        # Every job is submitted while the partition accepts jobs but starts none, so that all
        # of them are tracked when the first one ends.
        partition_state("DOWN")
        started = time.time()
        for i in range(jobs):
            job_id = "B%05d" % i
            rpc.sshResourceManager.startJobv2({"taskId": job_id, "projectName": "bench", "designName": job_id,
                                               "size": 1, "task0": {"type": "processTask", "applicationId": app}})
            rest(port, "/batchbay/finishedUploading/" + job_id)
        requested = time.time()
        while True:
            status, body = rest(port, "/batchbay/jobinfo", "GET")
            listed = json.loads(body)["jobs"]
            if sum(1 for j in listed if int(j["slurmid"]) > 0) == jobs or time.time() > requested + 3600:
                break
            time.sleep(0.5)
        submitted = time.time()
        for j in listed:
            slurm_ids[j["jobid"]] = int(j["slurmid"])

        held = len(json.loads(subprocess.run(["squeue", "--json"], capture_output=True,
                                             text=True).stdout)["jobs"])
        subprocess.run(["sdiag", "--reset"], check=True, capture_output=True)
        with open(squeue_log, "w"):
            pass
        cpu0 = cpu_seconds(server.proc.pid)
        released = time.time()
        partition_state("UP")
        seen_finished = {}
        deadline = released + seconds
        while time.time() < deadline and len(seen_finished) < jobs:
            status, body = rest(port, "/batchbay/jobinfo", "GET")
            now = time.time()
            for job in json.loads(body)["jobs"]:
                if job["state"] == "finished" and job["jobid"] not in seen_finished:
                    seen_finished[job["jobid"]] = now
            time.sleep(0.02)
        elapsed = time.time() - released
        cpu = cpu_seconds(server.proc.pid) - cpu0
        counts = sdiag_counts()

        ends = read_ends(ends_dir)
        latencies = [seen_finished[jid] - ends[sid] for jid, sid in slurm_ids.items()
                     if jid in seen_finished and sid in ends]
        with open(squeue_log) as f:
            calls = [tuple(map(float, line.split())) for line in f if len(line.split()) == 2]
        durations = [b - a for a, b in calls]
        gaps = [b[0] - a[0] for a, b in zip(calls, calls[1:])]
        print("%-7s jobs %5d  submitted in %.1f s (client %.1f s)  followed %.1f s  finished %d"
              "  (Slurm held %d jobs, finished ones included)" %
              (mode, jobs, submitted - started, requested - started, elapsed, len(seen_finished), held))
        if latencies:
            print("  job end -> finished: p50 %.2f s  p95 %.2f s  max %.2f s  (%d jobs)" %
                  (statistics.median(latencies), percentile(latencies, 95), max(latencies),
                   len(latencies)))
        if durations:
            print("  squeue: %d calls, %.2f/s, each p50 %.2f s p95 %.2f s max %.2f s" %
                  (len(calls), len(calls) / elapsed, statistics.median(durations), percentile(durations, 95),
                   max(durations)))
        if gaps:
            idle = [b[0] - a[1] for a, b in zip(calls, calls[1:])]
            print("  from one squeue's end to the next one's start (the server's share of a cycle): "
                  "p50 %.3f s  p95 %.3f s" % (statistics.median(idle), percentile(idle, 95)))
            cycle = [g * (1 if mode == "shared" else jobs) for g in gaps]
            print("  a tracked job is polled every: p50 %.2f s  p95 %.2f s  max %.2f s" %
                  (statistics.median(cycle), percentile(cycle, 95), max(cycle)))
            longest = sorted(zip(gaps, calls), reverse=True)[:3]
            print("  longest gaps between two squeue starts: %s" %
                  ", ".join("%.2f s at +%.1f s" % (g, c[0] - released) for g, c in longest))
        polls = counts.get("REQUEST_JOB_INFO", 0) + counts.get("REQUEST_JOB_INFO_SINGLE", 0)
        # squeue's text form also reads the partitions; batch-script completions and epilog
        # messages are Slurm's own, one or two per job that ends.
        ours = polls + counts.get("REQUEST_PARTITION_INFO", 0)
        print("  Slurm RPCs/s: job information %.2f; from the polls %.2f; all %.2f (%s)" %
              (polls / elapsed, ours / elapsed, sum(counts.values()) / elapsed,
               ", ".join("%s %d" % kv for kv in sorted(counts.items(), key=lambda kv: -kv[1])[:4])))
        print("  server CPU %.2f cores" % (cpu / elapsed))
    finally:
        partition_state("UP")
        # Only this run's jobs: the cluster may be running others (a test suite, say).
        ids = [str(i) for i in slurm_ids.values() if i > 0]
        for k in range(0, len(ids), 500):
            subprocess.run(["scancel"] + ids[k:k + 500], check=False)
        server.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--jobs", type=int, nargs="+", default=[100, 1000, 5000])
    parser.add_argument("--seconds", type=int, default=120)
    parser.add_argument("--modes", nargs="+", default=["shared", "perjob"], choices=["shared", "perjob"])
    args = parser.parse_args()
    hxbtest.BINARY = os.path.abspath(args.binary)
    for jobs in args.jobs:
        for mode in args.modes:
            run(jobs, args.seconds, mode)


if __name__ == "__main__":
    main()

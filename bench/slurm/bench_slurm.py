#!/usr/bin/env python3
"""Benchmark of following jobs on the live local Slurm cluster (run by hand, not a test).

    bench/slurm/bench_slurm.py --binary <build>/bin/hxbserver [--jobs 100 1000] [--seconds 180]
                               [--modes shared perjob]

For each job count N and each way of polling (shared: one squeue answer per controller pass for
all tracked jobs, the default; perjob: Batchbay/poll_per_job=true, one squeue per job) it starts
a fresh server, submits N short jobs (sleep 1) the way the design
client does (XML-RPC startJobv2, REST finishedUploading), then for at most --seconds watches the
job list every 0.1 s and reports
  - the time from a job's end to the server showing it "finished": p50 and p95 over the jobs
    that ended in the window. A job's end is the moment its script wrote its last line (each
    job records it to the microsecond), so the figure includes Slurm's own completion steps;
    Slurm's end_time (whole seconds) is printed beside it;
  - how often each tracked job is polled: squeue calls per second (slurmctld's REQUEST_JOB_INFO
    count from sdiag) and the resulting cycle length N / calls per second;
  - Slurm RPCs per second (all message types, sdiag) over the whole window and, separately,
    after the last submission (following jobs only), and the server's CPU use (which includes
    answering this script's job list ten times a second).
Needs root (sdiag --reset) and scripts/local-slurm.sh start.
"""
import argparse
import base64
import http.client
import json
import os
import re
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
    try:
        server.start()
        port = server.port
        rpc = xmlrpc.client.ServerProxy("http://admin:tansy@127.0.0.1:%d/RPC2" % port)
        app = rpc.sshResourceManager.getActiveApplications(1)["Apps"][0]["appId"]
        subprocess.run(["sdiag", "--reset"], check=True, capture_output=True)
        started = time.time()
        cpu0 = cpu_seconds(server.proc.pid)
        for i in range(jobs):
            job_id = "B%05d" % i
            rpc.sshResourceManager.startJobv2({"taskId": job_id, "projectName": "bench", "designName": job_id,
                                               "size": 1, "task0": {"type": "processTask", "applicationId": app}})
            rest(port, "/batchbay/finishedUploading/" + job_id)
        submitted = time.time()
        after_submission = sdiag_counts()

        seen_finished = {}
        deadline = started + seconds
        while time.time() < deadline and len(seen_finished) < jobs:
            status, body = rest(port, "/batchbay/jobinfo", "GET")
            now = time.time()
            for job in json.loads(body)["jobs"]:
                slurm_ids[job["jobid"]] = int(job["slurmid"])
                if job["state"] == "finished" and job["jobid"] not in seen_finished:
                    seen_finished[job["jobid"]] = now
            time.sleep(0.1)
        elapsed = time.time() - started
        cpu = cpu_seconds(server.proc.pid) - cpu0
        counts = sdiag_counts()

        queue = json.loads(subprocess.run(["squeue", "--json"], capture_output=True, text=True).stdout)
        end_time = {j["job_id"]: j["end_time"] for j in queue["jobs"]
                    if (j["job_state"] if isinstance(j["job_state"], str) else j["job_state"][0]) == "COMPLETED"}
        slurm_latencies = [seen_finished[jid] - end_time[sid] for jid, sid in slurm_ids.items()
                           if jid in seen_finished and sid in end_time]
        ends = read_ends(ends_dir)
        latencies = [seen_finished[jid] - ends[sid] for jid, sid in slurm_ids.items()
                     if jid in seen_finished and sid in ends]
        polls = counts.get("REQUEST_JOB_INFO", 0)
        print("%-7s jobs %5d  window %6.1f s (submission %.1f s)  finished %d" %
              (mode, jobs, elapsed, submitted - started, len(seen_finished)))
        if latencies:
            print("  script end -> finished: p50 %.2f s  p95 %.2f s  max %.2f s  (%d jobs)" %
                  (statistics.median(latencies), percentile(latencies, 95), max(latencies),
                   len(latencies)))
        if slurm_latencies:
            print("  Slurm end_time -> finished: p50 %.2f s  p95 %.2f s  (end_time has 1 s resolution)" %
                  (statistics.median(slurm_latencies), percentile(slurm_latencies, 95)))
        rate = polls / elapsed
        cycle = (1 if mode == "shared" else jobs) / max(rate, 1e-9)
        print("  squeue calls/s %.1f  -> each job polled every %.2f s (the controller's pass)" % (rate, cycle))
        print("  Slurm RPCs/s %.1f  (%s)" % (sum(counts.values()) / elapsed,
              ", ".join("%s %d" % kv for kv in sorted(counts.items(), key=lambda kv: -kv[1])[:4])))
        following = elapsed - (submitted - started)
        if following > 1:
            print("  after the last submission (%.0f s): Slurm RPCs/s %.1f" %
                  (following, (sum(counts.values()) - sum(after_submission.values())) / following))
        print("  server CPU %.2f cores" % (cpu / elapsed))
    finally:
        # Only this run's jobs: the cluster may be running others (a test suite, say).
        ids = [str(i) for i in slurm_ids.values() if i > 0]
        for k in range(0, len(ids), 500):
            subprocess.run(["scancel"] + ids[k:k + 500], check=False)
        server.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--jobs", type=int, nargs="+", default=[100, 1000])
    parser.add_argument("--seconds", type=int, default=180)
    parser.add_argument("--modes", nargs="+", default=["shared", "perjob"], choices=["shared", "perjob"])
    args = parser.parse_args()
    hxbtest.BINARY = os.path.abspath(args.binary)
    for jobs in args.jobs:
        for mode in args.modes:
            run(jobs, args.seconds, mode)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Benchmark of the bridge's client-facing paths against the built server (run by hand).

    bench/bridge/bench_bridge.py --binary <build>/bin/hxbserver [--db sqlite|mariadb] [--jobs 10000]
                                 [--upload-mb 800]

Reports
  - the start-up with --jobs job rows in the database (written before the server starts): time
    until the module is initialised, the recovery of the jobs included;
  - /batchbay/jobinfo with those jobs in the store: p50 latency over one connection,
    requests/s over 8;
  - XML-RPC sshResourceManager.getJobState calls/s over 32 connections (Bearer token);
  - an upload of --upload-mb MB into a job directory: MB/s beside dd writing the same number of
    bytes to the same file system, and the server's resident memory growth during the upload.
"""
import argparse
import base64
import http.client
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "integration"))
import hxbtest  # noqa: E402

BASIC = "Basic " + base64.b64encode(b"admin:tansy").decode()


def request(port, method, path, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request(method, path, body=body, headers=dict(headers or {}, Authorization=BASIC))
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def wrk(port, path, connections, seconds, script):
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(script)
        name = f.name
    try:
        return subprocess.run(["wrk", "-t%d" % min(2, connections), "-c%d" % connections, "-d%ds" % seconds, "--latency", "-s", name,
                               "http://127.0.0.1:%d%s" % (port, path)],
                              capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(name)


def figure(out, key):
    for line in out.splitlines():
        if line.strip().startswith(key):
            return line.split()[1]
    return "?"


def seed(server, jobs):
    """Job rows as an earlier run would have left them; the server recovers them at start-up."""
    rows = [("bench-%05d" % i, 900000 + i, 1) for i in range(jobs)]
    if server.database:
        # The table as the server creates it on MariaDB.
        hxbtest.mariadb("CREATE TABLE BatchbayJOBS (rowid BIGINT PRIMARY KEY AUTO_INCREMENT, "
                        "slurmId INTEGER, jobId MEDIUMTEXT, ownerId INTEGER DEFAULT -1, "
                        "INDEX idx_jobid (jobId(255))) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;"
                        "INSERT INTO BatchbayJOBS(jobId,slurmId,ownerId) VALUES "
                        + ",".join("('%s',%d,%d)" % row for row in rows) + ";", server.database)
        return
    db = sqlite3.connect(os.path.join(server.bin, "db.sqlite"))
    db.execute("CREATE TABLE IF NOT EXISTS BatchbayJOBS (slurmId INTEGER ,jobId MEDIUMTEXT ,ownerId INTEGER DEFAULT -1);")
    db.executemany("INSERT INTO BatchbayJOBS(jobId,slurmId,ownerId) VALUES(?,?,?);", rows)
    db.commit()
    db.close()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--jobs", type=int, default=10000)
    parser.add_argument("--upload-mb", type=int, default=800)
    parser.add_argument("--seconds", type=int, default=8)
    parser.add_argument("--db", choices=("sqlite", "mariadb"), default="sqlite",
                        help="mariadb: the private server of scripts/local-mariadb.sh, or HXB_TEST_DB")
    args = parser.parse_args()
    hxbtest.BINARY = os.path.abspath(args.binary)
    hxbtest.select_database(args.db)
    print("database: %s" % args.db)

    server = hxbtest.Server()
    try:
        seed(server, args.jobs)
        t0 = time.time()
        server.start(wait_for="module initialised", timeout=120)
        print("start-up with %d job rows: %.2f s to \"module initialised\"" % (args.jobs, time.time() - t0))
        port = server.port
        status, token = request(port, "GET", "/user/login")
        assert status == 200, token
        token = json.loads(token)["token"] if token.startswith(b"{") else token.decode()
        bearer = 'wrk.headers["Authorization"] = "Bearer %s"\n' % token

        status, body = request(port, "GET", "/batchbay/jobinfo")
        listed = len(json.loads(body)["jobs"])
        out1 = wrk(port, "/batchbay/jobinfo", 1, args.seconds, 'wrk.method = "GET"\n' + bearer)
        out8 = wrk(port, "/batchbay/jobinfo", 8, args.seconds, 'wrk.method = "GET"\n' + bearer)
        print("jobinfo, %d jobs (%d KiB): p50 %s over 1 connection, %s req/s over 8 (p50 %s)" %
              (listed, len(body) // 1024, figure(out1, "50%"), figure(out8, "Requests/sec:"), figure(out8, "50%")))

        call = xmlrpc.client.dumps(("bench-00001", 0), "sshResourceManager.getJobState")
        script = ('wrk.method = "POST"\nwrk.headers["Content-Type"] = "text/xml"\n' + bearer +
                  "wrk.body = [[%s]]\n" % call)
        out = wrk(port, "/RPC2", 32, args.seconds, script)
        print("getJobState over XML-RPC: %s calls/s over 32 connections (p50 %s)" %
              (figure(out, "Requests/sec:"), figure(out, "50%")))

        proxy = xmlrpc.client.ServerProxy("http://admin:tansy@127.0.0.1:%d/RPC2" % port)
        proxy.sshResourceManager.startJobv2({"taskId": "upload", "projectName": "bench", "designName": "up",
                                             "size": 0})
        size = args.upload_mb * 1000 * 1000
        chunk = os.urandom(1 << 20)
        samples = []
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                samples.append(rss_kib(server.proc.pid))
                time.sleep(0.05)

        def body():
            sent = 0
            while sent < size:
                piece = chunk[:min(len(chunk), size - sent)]
                sent += len(piece)
                yield piece

        before = rss_kib(server.proc.pid)
        sampler = threading.Thread(target=sample)
        sampler.start()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        t0 = time.time()
        conn.request("POST", "/batchbay/uploadFile/upload", body=body(),
                     headers={"Authorization": BASIC, "filename": "big.bin", "Content-Length": str(size)})
        r = conn.getresponse()
        r.read()
        upload_s = time.time() - t0
        conn.close()
        stop.set()
        sampler.join()
        assert r.status == 200, r.status

        uploaded = None
        for root, _, files in os.walk(os.path.join(server.bin, "data", "work")):
            if "big.bin" in files:
                uploaded = os.path.join(root, "big.bin")
        assert uploaded and os.path.getsize(uploaded) == size
        target = os.path.join(os.path.dirname(uploaded), "dd.bin")
        t0 = time.time()
        subprocess.run(["dd", "if=" + uploaded, "of=" + target, "bs=1M"], check=True, capture_output=True)
        dd_s = time.time() - t0
        os.unlink(target)
        mb = size / 1e6
        print("upload %d MB: %.0f MB/s; dd writing the same bytes to the same disk %.0f MB/s "
              "(%.2fx); server RSS %d -> peak %d KiB (+%d KiB)" %
              (args.upload_mb, mb / upload_s, mb / dd_s, dd_s / upload_s, before, max(samples), max(samples) - before))
    finally:
        server.cleanup()


if __name__ == "__main__":
    main()

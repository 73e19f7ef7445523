"""Process-level test support: runs the built server in a private copy of its layout.

The server finds its configuration one level above its executable and its plug-in,
web root and data beside it, so every test server gets its own directory tree:

    <root>/hxbconfig.ini
    <root>/bin/hxbserver              (a copy; libraries resolve through the build RPATH)
    <root>/bin/sqldrivers/libqsqlite.so -> the build tree's link target
    <root>/bin/etc/webinterface/      (a copy of the build tree's)
    <root>/bin/data/

With HXB_TEST_DB=mariadb://<user>:<password>@<host>:<port> in the environment (the "_mariadb"
tests, see scripts/local-mariadb.sh) every server gets a fresh MariaDB database of its own,
dropped again by cleanup(); otherwise it uses the SQLite file <root>/bin/db.sqlite.

With HXB_SLURM_BINDIR=<dir> (the "_24_11"/"_26_05" tests, see scripts/modern-slurm.sh) that
directory's Slurm commands come first on PATH for the tests and their servers, and the trees are
made under /tmp, the one host directory those clusters' jobs can reach.
"""
import argparse
import atexit
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid

BINARY = None

SLURM_BINDIR = os.environ.get("HXB_SLURM_BINDIR", "")
if SLURM_BINDIR:
    if not os.access(os.path.join(SLURM_BINDIR, "sbatch"), os.X_OK):
        raise SystemExit("HXB_SLURM_BINDIR=%s holds no sbatch; run scripts/modern-slurm.sh start"
                         % SLURM_BINDIR)
    os.environ["PATH"] = SLURM_BINDIR + os.pathsep + os.environ.get("PATH", "")
    tempfile.tempdir = "/tmp"


def parse_args():
    """Takes --binary PATH off the command line and leaves the rest to unittest."""
    global BINARY
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    return [sys.argv[0]] + rest


def main():
    argv = parse_args()
    unittest.main(argv=argv, verbosity=2)


def mariadb_url():
    """The MariaDB server the tests are to use, or None for SQLite."""
    url = urllib.parse.urlsplit(os.environ.get("HXB_TEST_DB", ""))
    return url if url.scheme == "mariadb" else None


def mariadb(statement, database=None, url=None):
    """Runs statements through the mariadb client; rows as tuples of strings (NULL as None).
    url: the server as urllib.parse.urlsplit gives it; default that of HXB_TEST_DB."""
    url = url or mariadb_url()
    args = ["mariadb", "--no-defaults", "-h", url.hostname, "-P", str(url.port or 3306),
            "-u", urllib.parse.unquote(url.username or ""), "-N", "-B"]
    if database:
        args.append(database)
    env = dict(os.environ, MYSQL_PWD=urllib.parse.unquote(url.password or ""))
    # On standard input: a command line holds only 128 KiB.
    out = subprocess.run(args, input=statement, capture_output=True, text=True, timeout=60, env=env,
                         check=True).stdout
    return [tuple(None if v == "NULL" else v for v in line.split("\t")) for line in out.splitlines()]


def select_database(kind):
    """For the benchmarks: "sqlite", or "mariadb" for the private server of
    scripts/local-mariadb.sh (started if it is not running, and then stopped at exit;
    HXB_TEST_DB names another)."""
    if kind == "sqlite":
        os.environ.pop("HXB_TEST_DB", None)
        return
    if not mariadb_url():
        root = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
        script = os.path.join(root, "scripts", "local-mariadb.sh")
        if subprocess.run([script, "status"], cwd=root, stdout=subprocess.DEVNULL).returncode != 0:
            subprocess.run([script, "start"], cwd=root, check=True, stdout=subprocess.DEVNULL)
            atexit.register(subprocess.run, [script, "stop"], cwd=root, stdout=subprocess.DEVNULL)
        os.environ["HXB_TEST_DB"] = "mariadb://hxb:hxb-test@127.0.0.1:%s" % os.environ.get(
            "HXB_MARIADB_PORT", "3307")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_pki(d):
    """A test CA (d/ca.pem) and two server certificates for 127.0.0.1 and localhost signed by it
    (d/server1.pem and d/server2.pem, serials 1 and 2, with their keys d/server<n>.key), made
    with the openssl tool."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=d, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=test CA")
    with open(os.path.join(d, "ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for n in ("1", "2"):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "server%s.key" % n, "-out", "server%s.csr" % n, "-subj", "/CN=server %s" % n)
        openssl("x509", "-req", "-in", "server%s.csr" % n, "-CA", "ca.pem", "-CAkey", "ca.key",
                "-set_serial", n, "-days", "2", "-extfile", "ext", "-out", "server%s.pem" % n)
        os.chmod(os.path.join(d, "server%s.key" % n), 0o640)


class Server:
    """One server process in its own directory tree. Use as a context manager."""

    def __init__(self, config=None, with_plugin=True, port=None):
        self.root = tempfile.mkdtemp(prefix="hxbtest-")
        self.bin = os.path.join(self.root, "bin")
        self.port = port if port is not None else free_port()
        self.proc = None
        self.output = []
        self._lock = threading.Lock()
        self._reader = None
        src_bin = os.path.dirname(BINARY)
        os.makedirs(self.bin)
        shutil.copy2(BINARY, os.path.join(self.bin, "hxbserver"))
        if with_plugin:
            os.makedirs(os.path.join(self.bin, "sqldrivers"))
            target = os.path.realpath(os.path.join(src_bin, "sqldrivers", "libqsqlite.so"))
            os.symlink(target, os.path.join(self.bin, "sqldrivers", "libqsqlite.so"))
        web_src = os.path.join(src_bin, "etc", "webinterface")
        web_dst = os.path.join(self.bin, "etc", "webinterface")
        if os.path.isdir(web_src):
            shutil.copytree(web_src, web_dst)
        else:
            os.makedirs(web_dst)
        os.makedirs(os.path.join(self.bin, "data"), exist_ok=True)
        cfg = {"Core": {"port": str(self.port), "logpath": self.root}}
        self.database = None
        url = mariadb_url()
        if url and "type" not in (config or {}).get("DB", {}):
            self.database = "hxbt_" + uuid.uuid4().hex[:16]
            mariadb("CREATE DATABASE %s CHARACTER SET utf8mb4 COLLATE utf8mb4_bin" % self.database)
            cfg["DB"] = {"type": "1", "name": self.database, "host": url.hostname,
                         "port": str(url.port or 3306), "user": urllib.parse.unquote(url.username or ""),
                         "password": urllib.parse.unquote(url.password or "")}
        if os.environ.get("HXB_POLL_PER_JOB") == "1":
            cfg["Batchbay"] = {"poll_per_job": "true"}
        for section, values in (config or {}).items():
            cfg.setdefault(section, {}).update(values)
        self.write_config(cfg)

    def sql(self, statement, params=()):
        """Rows of a statement on the server's database through a connection of its own, as
        tuples of strings (SQLite: of its own types); None if the database cannot be read yet.
        params fill "?" (SQLite) or are quoted into the statement (MariaDB)."""
        if self.database:
            for p in params:
                quoted = str(p) if isinstance(p, int) else "'%s'" % str(p).replace("\\", "\\\\").replace("'", "''")
                statement = statement.replace("?", quoted, 1)
            try:
                return mariadb(statement, self.database)
            except subprocess.CalledProcessError:
                return None
        import sqlite3
        path = os.path.join(self.bin, "db.sqlite")
        if not os.path.exists(path):
            return None
        con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
        try:
            return con.execute(statement, params).fetchall()
        except sqlite3.Error:
            return None
        finally:
            con.close()

    def write_config(self, cfg):
        with open(os.path.join(self.root, "hxbconfig.ini"), "w") as f:
            for section, values in cfg.items():
                f.write("[%s]\n" % section)
                for k, v in values.items():
                    f.write("%s=%s\n" % (k, v))

    @property
    def log_dir(self):
        return os.path.join(self.root, "logs")

    def start(self, wait_for=None, timeout=20, env=None):
        """Starts the process; waits until the port accepts or wait_for appears in the output.
        env: variables to set in the process's environment besides the inherited ones."""
        self.proc = subprocess.Popen([os.path.join(self.bin, "hxbserver")], cwd=self.root,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL,
                                     env=dict(os.environ, **env) if env else None)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if wait_for is not None:
            if not self.wait_output(wait_for, timeout):
                raise AssertionError("server did not print %r; output:\n%s" % (wait_for, self.text()))
        else:
            self.wait_port(timeout)
        return self

    def _read(self):
        for line in iter(self.proc.stdout.readline, b""):
            with self._lock:
                self.output.append(line.decode("utf-8", "replace"))

    def text(self):
        with self._lock:
            return "".join(self.output)

    def wait_output(self, needle, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if needle in self.text():
                return True
            if self.proc.poll() is not None:
                time.sleep(0.2)
                return needle in self.text()
            time.sleep(0.02)
        return False

    def wait_port(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("server exited with %s; output:\n%s"
                                     % (self.proc.returncode, self.text()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("server did not listen on %d; output:\n%s" % (self.port, self.text()))

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        finally:
            if self._reader:
                self._reader.join(2)
                if not self._reader.is_alive() and self.proc.stdout:
                    self.proc.stdout.close()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        if self._reader:
            self._reader.join(2)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def cleanup(self):
        self.stop()
        if self.database:
            mariadb("DROP DATABASE IF EXISTS %s" % self.database)
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

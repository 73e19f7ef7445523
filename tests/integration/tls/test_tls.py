"""HTTPS beside HTTP on the built server: clients with a test CA, refused protocol versions,
what is not a handshake, the handshake time-out, certificate reload on SIGHUP."""
import http.client
import os
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import xmlrpc.client

import hxbtest

class TlsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.pki = tempfile.mkdtemp(prefix="hxbtls-")
        hxbtest.make_pki(cls.pki)
        cls.cert = os.path.join(cls.pki, "live.pem")
        cls.key = os.path.join(cls.pki, "live.key")
        cls.install(1)
        cls.tls_port = hxbtest.free_port()
        cls.server = hxbtest.Server(config={"Core": {
            "tls_port": str(cls.tls_port), "tls_certificate": cls.cert, "tls_key": cls.key,
            "tls_handshake_timeout": "1500"}})
        cls.server.start(wait_for="HTTPS startup")
        cls.server.wait_port()
        cls.context = ssl.create_default_context(cafile=os.path.join(cls.pki, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        subprocess.run(["rm", "-rf", cls.pki])

    @classmethod
    def install(cls, n):
        for src, dst in (("server%d.pem" % n, cls.cert), ("server%d.key" % n, cls.key)):
            with open(os.path.join(cls.pki, src), "rb") as f:
                data = f.read()
            tmp = dst + ".new"
            with open(tmp, "wb") as f:
                f.write(data)
            os.chmod(tmp, 0o640)
            os.replace(tmp, dst)

    def https(self):
        return http.client.HTTPSConnection("127.0.0.1", self.tls_port, context=self.context, timeout=10)

    def serial(self):
        with socket.create_connection(("127.0.0.1", self.tls_port), timeout=10) as raw:
            with self.context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                return s.getpeercert()["serialNumber"]

    def test_clients_over_https(self):
        self.assertIn("HTTPS startup successful", self.server.text())
        ca = os.path.join(self.pki, "ca.pem")
        url = "https://127.0.0.1:%d" % self.tls_port
        out = subprocess.run(["curl", "-sS", "--cacert", ca, "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                              url + "/alive"], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stdout, "200 1.1", out.stderr)
        out = subprocess.run(["curl", "-sS", "--cacert", ca, "-u", "admin:tansy", "-X", "POST",
                              url + "/user/login"], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.count("."), 2, out.stdout)  # a signed token
        proxy = xmlrpc.client.ServerProxy("https://admin:tansy@127.0.0.1:%d/RPC2" % self.tls_port,
                                          context=self.context, allow_none=True)
        self.assertIn("Apps", proxy.sshResourceManager.getActiveApplications(1))
        # Several requests on one kept-alive connection, ALPN chosen, TLS 1.3 by default.
        c = self.https()
        for _ in range(3):
            c.request("GET", "/alive")
            r = c.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
        self.assertEqual(c.sock.selected_alpn_protocol(), None)
        c.close()
        ctx = ssl.create_default_context(cafile=ca)
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.tls_port)),
                             server_hostname="127.0.0.1") as s:
            self.assertEqual((s.selected_alpn_protocol(), s.version()), ("http/1.1", "TLSv1.3"))
        # A file larger than a TLS record arrives whole, twice on one connection.
        path = "static/hxbwebinterface/vendor/chart.min.js"
        with open(os.path.join(self.server.bin, "etc", "webinterface", path), "rb") as f:
            expected = f.read()
        c = self.https()
        for _ in range(2):
            c.request("GET", "/" + path)
            r = c.getresponse()
            self.assertEqual((r.status, r.read()), (200, expected))
        c.close()
        # The HTTP port is unchanged.
        plain = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        plain.request("GET", "/alive")
        self.assertEqual(plain.getresponse().status, 200)

    def test_old_versions_and_weak_ciphers_refused(self):
        for args, accepted in ((["-tls1"], False), (["-tls1_1"], False),
                               (["-tls1_2", "-cipher", "AES128-SHA256"], False),
                               (["-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"], True),
                               (["-tls1_3"], True)):
            out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.tls_port,
                                  "-CAfile", os.path.join(self.pki, "ca.pem")] + args,
                                 input="", capture_output=True, text=True, timeout=30)
            self.assertEqual("Cipher is (NONE)" not in out.stdout, accepted, (args, out.stdout, out.stderr))

    def test_what_is_not_a_handshake(self):
        # Plain HTTP gets a plain answer and the connection ends.
        with socket.create_connection(("127.0.0.1", self.tls_port), timeout=10) as s:
            s.sendall(b"GET /alive HTTP/1.1\r\nHost: x\r\n\r\n")
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer)
        self.assertIn(b"HTTPS", answer)
        # Garbage and a stalled handshake end without an answer; the stalled one at the time-out.
        for data, at_least, at_most in ((b"\x16\x03\x01\x00\x05garbagegarbage" * 4, 0, 1.4),
                                        (b"\x16\x03\x01", 1.2, 5.0), (b"", 1.2, 5.0)):
            with socket.create_connection(("127.0.0.1", self.tls_port), timeout=10) as s:
                start = time.monotonic()
                s.sendall(data)
                try:
                    rest = s.recv(4096)
                except ConnectionResetError:
                    rest = b""
                took = time.monotonic() - start
            self.assertFalse(rest.startswith(b"HTTP"), rest)
            self.assertTrue(at_least <= took <= at_most, (data, took))
        # The server serves on.
        c = self.https()
        c.request("GET", "/alive")
        self.assertEqual(c.getresponse().status, 200)

    def test_reload_on_sighup_keeps_serving(self):
        self.assertEqual(self.serial(), "01")
        failures = []
        stop = threading.Event()

        def loop():
            c = self.https()
            while not stop.is_set():
                try:
                    c.request("GET", "/alive")
                    r = c.getresponse()
                    r.read()
                    if r.status != 200:
                        failures.append(r.status)
                except Exception as e:  # noqa: BLE001 - every failure counts
                    failures.append(repr(e))
                    c = self.https()
                # New connections too, across the swap.
                if not failures:
                    n = self.https()
                    n.request("GET", "/alive")
                    if n.getresponse().status != 200:
                        failures.append("new connection")
                    n.close()

        t = threading.Thread(target=loop)
        t.start()
        try:
            time.sleep(0.3)
            # A key readable by others is refused; the old pair stays.
            os.chmod(self.key, 0o644)
            self.server.proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.server.wait_output("readable or writable by others"), self.server.text())
            self.assertEqual(self.serial(), "01")
            self.install(2)
            self.server.proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.server.wait_output("HTTPS certificate reloaded"), self.server.text())
            time.sleep(0.3)
        finally:
            stop.set()
            t.join()
            self.install(1)
        self.assertEqual(failures, [])
        self.assertEqual(self.serial(), "02")
        self.server.proc.send_signal(signal.SIGHUP)

    def test_world_readable_key_keeps_https_off(self):
        key = os.path.join(self.pki, "open.key")
        with open(os.path.join(self.pki, "server1.key"), "rb") as f, open(key, "wb") as g:
            g.write(f.read())
        os.chmod(key, 0o644)
        port = hxbtest.free_port()
        with hxbtest.Server(config={"Core": {"tls_port": str(port), "tls_key": key,
                                             "tls_certificate": os.path.join(self.pki, "server1.pem")}}) as s:
            s.start(wait_for="HTTPS startup failed")
            s.wait_port()
            self.assertIn("readable or writable by others", s.text())
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=2).close()
            # A reload without HTTPS leaves the server running.
            s.proc.send_signal(signal.SIGHUP)
            self.assertTrue(s.wait_output("no HTTPS certificate to reload"), s.text())
            self.assertIsNone(s.proc.poll())


if __name__ == "__main__":
    hxbtest.main()

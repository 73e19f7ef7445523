"""Attacks of one user on another's jobs and on the server itself, through XML-RPC and REST on the
built server, with jobs on the live local Slurm cluster."""
import base64
import warnings
import http.client
import json
import os
import subprocess
import tempfile
import time
import unittest
import xmlrpc.client

import hxbtest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class BridgeSecurityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)  # xmlrpc.client leaves its sockets
        cls.server = hxbtest.Server(config={"Batchbay": {"joblist_visibility": "3"}})
        cls.secret = os.path.join(cls.server.root, "secret")
        with open(cls.secret, "w") as f:
            f.write("not for users\n")
        scripts = os.path.join(cls.server.bin, "data", "scripts")
        os.makedirs(scripts)
        with open(os.path.join(scripts, "linkout.sh"), "w") as f:
            # The job leaves its Slurm output as a link to a file it should not reach.
            f.write("#!/bin/bash\nln -sf %s slurm-$SLURM_JOB_ID.out\n" % cls.secret)
        cls.server.start()
        status, token = cls.rest("/user/login", ("admin", "tansy"), method="GET")
        assert status == 200, token
        for name in ("bob", "carol"):
            status, data = cls.rest("/user/create", "Bearer " + token.decode(), json.dumps(
                {"username": name, "password": name + "-password", "type": 0}))
            assert status == 200, data

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    @classmethod
    def rest(cls, path, user, body=None, headers=None, method="POST"):
        """user: (name, password) for Basic credentials, or an Authorization value."""
        conn = http.client.HTTPConnection("127.0.0.1", cls.server.port, timeout=60)
        try:
            auth = user if isinstance(user, str) else basic(*user)
            conn.request(method, path, body=body, headers=dict(headers or {}, Authorization=auth))
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def rpc(self, user):
        url = "http://%s:%s-password@127.0.0.1:%d/RPC2" % (user, user, self.server.port)
        if user == "admin":
            url = "http://admin:tansy@127.0.0.1:%d/RPC2" % self.server.port
        return xmlrpc.client.ServerProxy(url, allow_none=True).sshResourceManager

    def start(self, user, job_id, **extra):
        description = {"taskId": job_id, "size": 0, "outputFileCount": 0}
        description.update(extra)
        return self.rpc(user).startJobv2(description)

    def assertFault(self, call, code, text):
        with self.assertRaises(xmlrpc.client.Fault) as caught:
            call()
        self.assertEqual(caught.exception.faultCode, code)
        self.assertIn(text, caught.exception.faultString)

    def job_list(self, user):
        status, data = self.rest("/batchbay/jobinfo", (user, user + "-password"))
        self.assertEqual(status, 200, data)
        return {job["jobid"]: job for job in json.loads(data)["jobs"]}

    def test_another_users_job_is_refused_on_every_call(self):
        self.assertEqual(self.start("bob", "bobs")["messsage"], "Alles geht")
        self.assertEqual(self.job_list("bob")["bobs"]["ownername"], "bob")
        carol = self.rpc("carol")
        for call in (lambda: carol.getJobOutput("bobs"), lambda: carol.cancelJob("bobs"),
                     lambda: carol.getJobState("bobs", 0),
                     lambda: self.start("carol", "bobs")):
            self.assertFault(call, -32500, "forbidden")
        self.assertNotIn("bobs", self.job_list("carol"))
        # Bob's job is still his, in its first state: his upload goes through.
        self.assertEqual(self.rpc("bob").getJobState("bobs", 0), 1)
        status, _ = self.rest("/batchbay/uploadFile/bobs", ("bob", "bob-password"), b"x",
                              {"filename": "input.txt"})
        self.assertEqual(status, 200)
        self.assertEqual(self.rest("/batchbay/uploadFile/bobs", ("carol", "carol-password"), b"x",
                                   {"filename": "input.txt"})[0], 403)

    def test_counts_beyond_the_request_and_attributes_are_refused_at_once(self):
        self.assertFault(lambda: self.start("bob", "big", size=20000000), -32602, '"size"')
        # The other bounds (argsCount, patterns) are the worker's unit tests.
        body = ("<?xml version='1.0'?><methodCall><methodName %s>sshResourceManager."
                "blockSchedule</methodName></methodCall>"
                % " ".join("a%d='1'" % i for i in range(1000))).encode()
        status, data = self.rest("/RPC2", ("bob", "bob-password"), body, {"Content-Type": "text/xml"})
        self.assertEqual(status, 200)
        self.assertIn(b"<int>-32600</int>", data)
        self.assertIn(b"take no attributes", data)

    def test_file_listing_logs_a_bounded_number_of_lines(self):
        self.start("bob", "many", outputFileCount=1, outputFile0="in/*")
        for i in range(60):
            status, _ = self.rest("/batchbay/uploadFile/many", ("bob", "bob-password"), b"x",
                                  {"filename": "in/f%02d" % i})
            self.assertEqual(status, 200)
        before = self.server.text().count("matched: ")
        status, data = self.rest("/batchbay/outputFileList/many", ("bob", "bob-password"))
        self.assertEqual((status, len(json.loads(data)["files"])), (200, 60))
        self.assertTrue(self.server.wait_output("more patterns and matches not logged"))
        self.assertLessEqual(self.server.text().count("matched: ") - before, 20)

    def test_job_output_left_as_a_link_is_not_followed(self):
        apps = {app["appName"]: app["appId"]
                for app in self.rpc("bob").getActiveApplications(1)["Apps"]}
        self.start("bob", "linked", size=1,
                   task0={"type": "processTask", "applicationId": apps["linkout.sh"]})
        self.assertEqual(self.rest("/batchbay/finishedUploading/linked", ("bob", "bob-password"))[0], 200)
        deadline = time.time() + 90
        while self.job_list("bob")["linked"]["state"] not in ("finished", "failed"):
            self.assertLess(time.time(), deadline, self.server.text()[-3000:])
            time.sleep(0.3)
        self.assertNotIn("not for users", self.rpc("bob").getJobOutput("linked"))
        self.assertTrue(self.server.wait_output("a symbolic link is not followed"))


class SampleInputTest(unittest.TestCase):
    def test_wordcount_reads_only_files_of_its_job(self):
        with tempfile.TemporaryDirectory() as job:
            with open(os.path.join(job, "input.txt"), "w") as f:
                f.write("one two two\n")
            os.symlink("/etc/passwd", os.path.join(job, "leak"))
            script = os.path.join(SOURCE, "samples", "scripts", "wordcount.sh")
            for arg, code in (("input.txt", 0), ("/etc/passwd", 2), ("../x", 2),
                              ("a/../input.txt", 2), ("leak", 2), ("missing", 1)):
                r = subprocess.run(["bash", script], cwd=job, capture_output=True, text=True,
                                   env=dict(os.environ, JOB_ARGS=arg), timeout=30)
                self.assertEqual(r.returncode, code, (arg, r.stdout))
                self.assertNotIn("root:", r.stdout)


if __name__ == "__main__":
    hxbtest.main()

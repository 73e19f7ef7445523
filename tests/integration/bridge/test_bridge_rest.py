"""The bridge's REST routes: authentication, job list, per-job commands and job files.

Jobs are seeded into BatchbayJOBS before the server starts; they come back as running jobs
with Slurm IDs that Slurm does not know, so the controller soon marks them finished.
"""
import base64
import http.client
import io
import json
import os
import sqlite3
import subprocess
import time
import unittest
import xmlrpc.client
import zipfile

import hxbtest

CORS = [("Access-Control-Allow-Origin", "*"),
        ("Access-Control-Allow-Headers", "Content-Type"),
        ("Access-Control-Allow-Method", "POST, GET"),
        ("Access-Control-Allow-Credentials", "true")]


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def stable(job):
    """A job-info record without the members the controller changes meanwhile."""
    return {k: v for k, v in job.items() if k not in ("state", "node")}


def wait_for(pred, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def seeded_server(jobs, visibility=None):
    """A started server whose database holds the given job IDs, unowned."""
    config = {"Batchbay": {"joblist_visibility": str(visibility)}} if visibility else None
    server = hxbtest.Server(config=config)
    os.makedirs(os.path.join(server.bin, "data", "work"), exist_ok=True)
    if server.database:
        # The table as the server creates it on MariaDB.
        hxbtest.mariadb("CREATE TABLE BatchbayJOBS (rowid BIGINT PRIMARY KEY AUTO_INCREMENT, "
                        "slurmId INTEGER, jobId MEDIUMTEXT, ownerId INTEGER DEFAULT -1) ENGINE=InnoDB; "
                        + "".join("INSERT INTO BatchbayJOBS(jobId,slurmId,ownerId) VALUES('%s',%d,-1);"
                                  % (job_id, 2000000000 + i) for i, job_id in enumerate(jobs)),
                        server.database)
        return server.start()
    con = sqlite3.connect(os.path.join(server.bin, "db.sqlite"))
    con.execute("CREATE TABLE IF NOT EXISTS BatchbayJOBS "
                "(slurmId INTEGER ,jobId MEDIUMTEXT ,ownerId INTEGER DEFAULT -1);")
    for i, job_id in enumerate(jobs):
        con.execute("INSERT INTO BatchbayJOBS(jobId,slurmId,ownerId) VALUES(?,?,-1)",
                    (job_id, 2000000000 + i))
    con.commit()
    con.close()
    return server.start()


class Client:
    def __init__(self, server):
        self.server = server

    def call(self, path, auth=None, body=None, method="POST", headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
        try:
            sent = dict(headers or {})
            if auth is not None:
                sent["Authorization"] = auth
            conn.request(method, path, body=body, headers=sent)
            r = conn.getresponse()
            return r.status, r.reason, r.read(), r
        finally:
            conn.close()

    def token(self, user, password):
        status, _, data, _ = self.call("/user/login", basic(user, password), method="GET")
        assert status == 200, data
        return "Bearer " + data.decode()

    def create_user(self, admin, name, password):
        status, _, data, _ = self.call("/user/create", admin, json.dumps(
            {"username": name, "password": password, "type": 0}))
        assert status == 200, data
        return json.loads(data)["id"]

    def jobs(self, auth):
        status, _, data, _ = self.call("/batchbay/jobinfo", auth, method="GET")
        assert status == 200, data
        return {job["jobid"]: job for job in json.loads(data)["jobs"]}


class BridgeRestTest(unittest.TestCase):
    """One server with the default visibility; each test works on jobs of its own."""

    JOBS = ["claim", "files", "fail", "links", "big", "states-up", "states-fin", "states-can",
            "xcancelx", "jobinfo", "deleted"]

    @classmethod
    def setUpClass(cls):
        cls.server = seeded_server(cls.JOBS)
        cls.c = Client(cls.server)
        cls.admin = cls.c.token("admin", "tansy")
        cls.bob = cls.c.token(*cls.user("bob"))
        cls.carol = cls.c.token(*cls.user("carol"))

    @classmethod
    def user(cls, name):
        cls.c.create_user(cls.admin, name, name + "-password")
        return name, name + "-password"

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def ok(self, path, auth, body=None, headers=None):
        status, reason, data, _ = self.c.call(path, auth, body, headers=headers)
        self.assertEqual((status, reason), (200, "OK"), data)
        return data

    def upload(self, job, name, content, auth=None):
        return self.c.call("/batchbay/uploadFile/" + job, auth or self.bob, content,
                           headers={"filename": name})

    def job_dir(self, job):
        path = self.c.jobs(self.admin)[job]["jobdir"]
        self.assertTrue(path.endswith("/") and os.path.isdir(path), path)
        return path

    def test_preflight_needs_no_credentials_and_every_answer_allows_other_origins(self):
        status, reason, data, r = self.c.call("/batchbay/jobinfo", method="OPTIONS")
        self.assertEqual((status, reason, data), (200, "", b""))
        for name, value in CORS + [("Content-Type", "application/json")]:
            self.assertEqual(r.getheader(name), value, name)
        _, _, _, r = self.c.call("/sshrm/jobinfo")
        for name, value in CORS:
            self.assertEqual(r.getheader(name), value, name)

    def test_requests_without_valid_credentials_are_unauthorized(self):
        self.c.create_user(self.admin, "colon", "a:b::c:d")
        for path in ("/batchbay/jobinfo", "/RPC2", "/sshrm/cancel/claim"):
            for auth in (None, "Basic " + base64.b64encode(b"nocolon").decode(),
                         basic("bob", "wrong"), basic("nobody", "x"), basic("colon", "a"),
                         "Bearer not-a-token", "Digest abc", ""):
                status, reason, data, _ = self.c.call(path, auth)
                self.assertEqual((status, reason, data), (401, "unauthorized", b"unauthorized"),
                                 (path, auth))
        # A password with ":" in it logs in: only the first ":" separates the user name.
        self.ok("/batchbay/jobinfo", basic("colon", "a:b::c:d"))

    def test_first_user_to_touch_a_job_owns_it(self):
        status, reason, data, _ = self.c.call("/batchbay/cancel/no-such-job", self.bob)
        self.assertEqual((status, reason, data), (404, "Job not found", b"JobNotFound"))
        status, reason, data, _ = self.c.call("/batchbay/cancel/", self.bob)
        self.assertEqual((status, reason, data), (404, "Job not found", b"JobNotFound"))

        status, reason, data, _ = self.c.call("/batchbay/whatever/claim", self.bob)
        self.assertEqual((status, reason, data), (404, "not found", b"not found"))
        self.assertEqual(self.c.jobs(self.admin)["claim"]["ownername"], "bob")
        status, reason, data, _ = self.c.call("/batchbay/whatever/claim", self.carol)
        self.assertEqual((status, reason, data), (403, "forbidden", b"forbidden"))
        self.assertTrue(wait_for(lambda: "forbidden job access [claim]" in self.server.text()))
        status, _, _, _ = self.c.call("/batchbay/whatever/claim", self.admin)
        self.assertEqual(status, 404)
        # Visibility 1: everybody sees every job in full.
        self.assertEqual(stable(self.c.jobs(self.carol)["claim"]),
                         stable(self.c.jobs(self.admin)["claim"]))

    def test_upload_creates_directories_and_replaces_whole_files(self):
        status, reason, data, _ = self.upload("files", "in/deep/a.txt", b"first")
        self.assertEqual((status, reason, data), (200, "OK", b""))
        root = self.job_dir("files")
        path = os.path.join(root, "in", "deep", "a.txt")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"first")
        self.assertEqual(self.upload("files", "./in/deep/a.txt", b"2nd")[0], 200)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"2nd")
        self.assertEqual(sorted(os.listdir(os.path.dirname(path))), ["a.txt"])
        self.assertTrue(wait_for(
            lambda: "received file in/deep/a.txt --> saved to" in self.server.text()))

    def test_names_leading_out_of_the_job_directory_are_refused(self):
        self.assertEqual(self.upload("links", "seed", b"x")[0], 200)
        root = self.job_dir("links")
        outside = os.path.join(self.server.root, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "secret"), "wb") as f:
            f.write(b"secret")
        os.symlink(outside, os.path.join(root, "escape"))
        os.symlink(os.path.join(outside, "secret"), os.path.join(root, "leak"))
        for name in ("../x", "in/../../x", "/etc/passwd", "", "dir/", ".", "escape/x",
                     "escape/new/x", "a\x00b"):
            for command in ("uploadFile", "getOutputFile"):
                status, reason, data, _ = self.c.call("/batchbay/%s/links" % command, self.bob,
                                                      b"payload", headers={"filename": name})
                self.assertEqual(status, 400, (command, name, data))
                if "\x00" not in name:  # the HTTP layer refuses a NUL in a header itself
                    self.assertEqual(reason, "Bad Request")
                    self.assertIn(b"filename", data)
        status, _, data, _ = self.c.call("/batchbay/getOutputFile/links", self.bob,
                                         headers={"filename": "leak"})
        self.assertEqual((status, data[:8]), (400, b"invalid "))
        self.assertEqual(sorted(os.listdir(outside)), ["secret"])
        self.assertFalse(os.path.exists(os.path.join(self.server.root, "x")))

    def test_upload_that_cannot_be_stored_is_an_error_and_leaves_no_file(self):
        self.assertEqual(self.upload("fail", "plain", b"x")[0], 200)
        root = self.job_dir("fail")
        os.makedirs(os.path.join(root, "busy", "inner"))
        for name, size in (("busy", 100000), ("plain/below", 100000), ("busy", 3 << 20)):
            status, reason, data, _ = self.upload("fail", name, b"y" * size)
            self.assertEqual((status, reason), (500, "Internal Server Error"), name)
            self.assertTrue(data.startswith(b"upload not stored: "), data)
        self.assertEqual(sorted(os.listdir(root)), ["busy", "plain"])
        self.assertEqual(os.listdir(os.path.join(root, "busy")), ["inner"])

    def test_download_streams_a_large_file_whole(self):
        content = os.urandom(5 * 1024 * 1024 + 123)
        self.assertEqual(self.upload("big", "out/result.bin", content)[0], 200)
        # A body this large was spooled to disk and moved into place: nothing is left behind.
        stored = os.path.join(self.job_dir("big"), "out", "result.bin")
        self.assertEqual(os.stat(stored).st_mode & 0o777, 0o600)
        self.assertEqual(os.listdir(os.path.join(self.server.bin, "data", "spool")), [])
        status, reason, data, r = self.c.call("/batchbay/getOutputFile/big", self.bob,
                                              headers={"filename": "out/result.bin"})
        self.assertEqual((status, reason), (200, "OK"))
        self.assertEqual(r.getheader("Content-Type"), "application/octet-stream")
        self.assertEqual(r.getheader("Content-Length"), str(len(content)))
        self.assertTrue(data == content)
        # A missing file gives an empty answer.
        self.assertEqual(self.ok("/batchbay/getOutputFile/big", self.bob,
                                 headers={"filename": "missing"}), b"")
        # The job was recovered without output patterns: nothing to list.
        self.assertEqual(self.ok("/batchbay/outputFileList/big", self.bob), b'{"files":[]}')

    def test_state_commands(self):
        # The jobs were recovered from rows of an earlier version, as running, with Slurm IDs
        # Slurm does not know: the controller finds them ended, perhaps before the request.
        # A job that has ended is neither cancelled nor submitted again.
        status, reason, data, _ = self.c.call("/sshrm/cancel/states-can", self.bob)
        state = self.c.jobs(self.admin)["states-can"]["state"]
        if status == 200:
            self.assertTrue(wait_for(lambda: "cancel requested for job [states-can]" in self.server.text()))
            self.assertIn(state, {"tobecancelled", "failed"})
        else:
            self.assertEqual((status, reason, data, state), (409, "Conflict", b"the job has already ended", "finished"))
        self.assertEqual(self.ok("/sshrm/finalize/states-fin", self.bob), b"")
        self.assertTrue(wait_for(lambda: "finalized job [states-fin]" in self.server.text()))
        self.assertIn(self.c.jobs(self.admin).get("states-fin", {}).get("state"), {"finalized", None})
        status, reason, data, _ = self.c.call("/sshrm/finishedUploading/states-up", self.bob)
        self.assertEqual((status, reason, data), (409, "Conflict", b"the job does not wait for input"))
        self.assertNotEqual(self.c.jobs(self.admin)["states-up"]["state"], "tobesubmitted")

    def test_command_words_in_the_job_id_are_not_commands(self):
        self.assertEqual(self.ok("/batchbay/outputFileList/xcancelx", self.bob), b'{"files":[]}')
        self.assertEqual(self.ok("/batchbay/getOutputFile/xcancelx", self.bob,
                                 headers={"filename": "none"}), b"")
        self.assertNotIn("cancel requested for job", self.server.text())
        # An upload to the job "jobinfo" stores the file rather than listing jobs.
        self.assertEqual(self.upload("jobinfo", "kept.txt", b"kept")[:3], (200, "OK", b""))
        with open(os.path.join(self.job_dir("jobinfo"), "kept.txt"), "rb") as f:
            self.assertEqual(f.read(), b"kept")
        # Routes without a job ID still answer by their last segment.
        self.assertIn(b'"jobs":', self.ok("/batchbay/jobinfo", self.bob))
        status, reason, data, _ = self.c.call("/batchbay/queueinfo", self.bob)
        self.assertEqual((status, reason), (200, "OK"))
        self.assertIn("cluster", json.loads(data))

    def test_a_new_account_never_inherits_a_deleted_owners_jobs(self):
        name, password = self.user("dave")
        dave = self.c.token(name, password)
        self.c.call("/batchbay/whatever/deleted", dave)
        dave_id = self.c.jobs(self.admin)["deleted"]["ownerid"]
        status, _, data, _ = self.c.call("/user/delete", self.admin,
                                         json.dumps({"userId": int(dave_id)}))
        self.assertEqual(status, 200, data)
        erin_id = self.c.create_user(self.admin, "erin", "erin-password")
        self.assertGreater(erin_id, dave_id)
        erin = self.c.token("erin", "erin-password")
        status, _, _, _ = self.c.call("/batchbay/finalize/deleted", erin)
        self.assertEqual(status, 403)
        self.assertEqual(self.c.jobs(self.admin)["deleted"]["ownername"], "(deleted)")
        status, reason, _, _ = self.c.call("/batchbay/whatever/deleted", self.admin)
        self.assertEqual((status, reason), (404, "not found"))

    def test_browser_downloads_take_a_single_use_ticket_and_stream_files_and_archive(self):
        url = "http://bob:bob-password@127.0.0.1:%d/RPC2" % self.server.port
        with xmlrpc.client.ServerProxy(url, allow_none=True, use_builtin_types=True) as proxy:
            reply = proxy.sshResourceManager.startJobv2({
                "taskId": "zip job", "projectName": "P", "designName": "D", "size": 1,
                "task0": {"type": "processTask", "applicationId": 7, "argsCount": 2,
                          "arg0": "-n", "arg1": "3", "numberOfNodes": 2, "priority": 5},
                "outputFileCount": 2, "outputFile0": "results", "outputFile1": "notes.txt",
                "removeFiles": 1, "maxRunTime": 0})
        self.assertEqual(reply["messsage"], "Alles geht", reply)
        job, quoted = "zip job", "zip%20job"
        files = {"results/r1.txt": b"one\n", "results/deep/big.bin": os.urandom(3 * 1024 * 1024 + 5),
                 "notes.txt": b"", "ignored.txt": b"not an output"}
        for name, content in files.items():
            self.assertEqual(self.upload(quoted, name, content)[0], 200)
        del files["ignored.txt"]

        def ticket(auth, name=None, method="POST"):
            status, _, data, _ = self.c.call("/batchbay/downloadTicket/" + quoted, auth, method=method,
                                             headers={"filename": name} if name else None)
            return status, json.loads(data) if status == 200 else data

        # Only the job's owner (or an administrator) gets a ticket, and only with POST.
        self.assertEqual(ticket(self.carol)[0], 403)
        self.assertEqual(ticket(self.bob, method="GET")[0], 405)
        self.assertEqual(ticket(self.bob, "../secret")[0], 400)
        self.assertEqual(ticket(self.bob, "missing.txt")[0], 404)

        status, answer = ticket(self.bob)
        self.assertEqual(status, 200)
        self.assertEqual(answer["expiresIn"], 60)
        self.assertEqual(answer["url"], "/batchbay/downloadAll/%s?ticket=%s" % (quoted, answer["ticket"]))
        self.assertGreaterEqual(len(answer["ticket"]), 43)
        status, _, data, r = self.c.call(answer["url"], method="GET")
        self.assertEqual(status, 200)
        self.assertEqual(r.getheader("Content-Type"), "application/zip")
        self.assertEqual(r.getheader("Transfer-Encoding"), "chunked")
        self.assertIn('filename="zip job.zip"', r.getheader("Content-Disposition"))
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            self.assertIsNone(archive.testzip())
            self.assertEqual({i.filename: archive.read(i) for i in archive.infolist()}, files)
        # Used once; and a ticket for the archive does not open a single file.
        self.assertEqual(self.c.call(answer["url"], method="GET")[0], 403)
        status, answer = ticket(self.bob)
        self.assertEqual(self.c.call(answer["url"].replace("downloadAll", "download"), method="GET")[0], 403)
        self.assertEqual(self.c.call("/batchbay/downloadAll/%s?ticket=forged" % quoted, method="GET")[0], 403)

        status, answer = ticket(self.admin, "results/deep/big.bin")
        self.assertEqual(status, 200)
        status, _, data, r = self.c.call(answer["url"], method="GET")
        self.assertEqual(status, 200)
        self.assertEqual(r.getheader("Content-Length"), str(len(files["results/deep/big.bin"])))
        self.assertIn('filename="big.bin"', r.getheader("Content-Disposition"))
        self.assertTrue(data == files["results/deep/big.bin"])

        sizes = json.loads(self.ok("/batchbay/outputFileSizes/" + quoted, self.bob))
        self.assertEqual(sizes, {"files": [{"name": n, "size": len(files[n])} for n in sorted(files)]})
        self.assertEqual(self.c.call("/batchbay/outputFileSizes/" + quoted, self.carol)[0], 403)

        description = json.loads(self.ok("/batchbay/jobDescription/" + quoted, self.bob))
        self.assertEqual(description["outputFiles"], ["results", "notes.txt"])
        self.assertEqual(description["tasks"], [{
            "applicationId": 7, "args": ["-n", "3"], "numberOfTasks": 1, "numberOfNodes": 2,
            "numberOfCPUsPerTask": 0, "partitionName": "", "priority": 5}])
        self.assertEqual((description["projectName"], description["removeFiles"]), ("P", True))

    def test_node_list_names_every_node_slurm_knows(self):
        status, reason, data, _ = self.c.call("/batchbay/nodeinfo", self.carol, method="GET")
        self.assertEqual((status, reason), (200, "OK"), data)
        nodes = json.loads(data)["nodes"]
        expected = set(subprocess.run(["sinfo", "-h", "-N", "-o", "%N"], capture_output=True,
                                      text=True, check=True).stdout.split())
        self.assertEqual({n["name"] for n in nodes}, expected)
        for node in nodes:
            self.assertGreater(node["cpus"], 0)
            self.assertLessEqual(node["alloc_cpus"], node["cpus"])
            self.assertTrue(node["state"] and node["partitions"], node)
        self.assertEqual(self.c.call("/batchbay/nodeinfo")[0], 401)


class VisibilityTest(unittest.TestCase):
    """Visibility 2 hides four members of other users' jobs; 3 hides the jobs."""

    HIDDEN = {"designname", "jobdir", "projectname", "runname"}

    def check(self, visibility):
        with seeded_server(["mine", "theirs"], visibility) as server:
            c = Client(server)
            admin = c.token("admin", "tansy")
            c.create_user(admin, "u1", "password1")
            c.create_user(admin, "u2", "password2")
            u1, u2 = c.token("u1", "password1"), c.token("u2", "password2")
            c.call("/batchbay/uploadFile/mine", u1, b"x", headers={"filename": "f"})
            c.call("/batchbay/uploadFile/theirs", u2, b"x", headers={"filename": "f"})
            full = c.jobs(admin)
            return full, c.jobs(u1)

    def test_visibility_two_hides_exactly_four_members(self):
        full, seen = self.check(2)
        self.assertEqual(stable(seen["mine"]), stable(full["mine"]))
        theirs = seen["theirs"]
        self.assertEqual({k for k in theirs if theirs[k] == "(hidden)"}, self.HIDDEN)
        self.assertEqual({k: v for k, v in stable(theirs).items() if k not in self.HIDDEN},
                         {k: v for k, v in stable(full["theirs"]).items() if k not in self.HIDDEN})
        self.assertNotEqual(full["theirs"]["jobdir"], "(hidden)")

    def test_visibility_three_lists_only_own_jobs(self):
        full, seen = self.check(3)
        self.assertEqual(set(full), {"mine", "theirs"})
        self.assertEqual(set(seen), {"mine"})
        self.assertEqual(stable(seen["mine"]), stable(full["mine"]))


if __name__ == "__main__":
    hxbtest.main()

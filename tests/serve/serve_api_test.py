"""histview serve over HTTP: pages at true positions, counts, positions, details, search and
deletes checked against the history in SQL; and the rules of who may do what."""
import http.client
import json
import os
import ssl
import socket
import subprocess
import time
import unittest

from serve_support import TOOL, Client, ServeFixture, wait_for

F = None


def setUpModule():
    global F
    F = ServeFixture(extra=("--read-timeout", "1", "--max-body", "4096", "--rate", "400"))


def tearDownModule():
    F.close()


class Reading(unittest.TestCase):
    def setUp(self):
        self.c = Client(F)
        self.c.login("vera")

    def test_pages_hold_the_records_at_their_true_positions(self):
        total = F.sql("SELECT COUNT(*) FROM AgentSS0_12JOBHISTORY")[0][0]
        for top in (0, 1, 777, total - 5):
            status, body, _, _ = self.c.get("/api/page?mode=job&top=%d&count=10" % top)
            self.assertEqual(status, 200)
            self.assertEqual(body["total"], total)
            self.assertEqual(len(body["rows"]), min(10, total - top))
            for row in body["rows"]:
                self.assertEqual(row["key"], F.job_at(row["pos"]), "position %d" % row["pos"])

    def test_a_filter_gives_positions_counted_under_it(self):
        where = "LastError <> '0' AND upper(JDName) LIKE '%PAYROLL%'"
        total = F.sql("SELECT COUNT(*) FROM AgentSS0_12JOBHISTORY WHERE " + where)[0][0]
        q = "mode=job&errors=1&app_contains=payroll"
        status, body, _, _ = self.c.get("/api/count?" + q)
        self.assertEqual((status, body["total"]), (200, total))
        status, body, _, _ = self.c.get("/api/page?%s&top=%d&count=5" % (q, total // 2))
        for row in body["rows"]:
            self.assertEqual(row["key"], F.job_at(row["pos"], where))
        # A jump by key lands on the position SQL counts for it.
        key = int(F.job_at(total // 3, where))
        status, body, _, _ = self.c.get("/api/position?%s&key=%d" % (q, key))
        self.assertEqual(body["position"], total // 3)

    def test_details_and_search(self):
        key = F.job_at(10)
        status, body, _, _ = self.c.get("/api/details?mode=job&key=" + key)
        self.assertEqual(status, 200)
        fields = dict(body["fields"])
        self.assertEqual(fields["JOB_NUMBER"], key)
        self.assertEqual(self.c.get("/api/details?mode=job&key=1")[0], 404)
        status, body, _, _ = self.c.get("/api/search?mode=job&text=payroll")
        first = F.sql("SELECT JOB_NUMBER FROM AgentSS0_12JOBHISTORY WHERE lower(JDName) LIKE '%payroll%'"
                      " OR lower(RequestLabel) LIKE '%payroll%' ORDER BY JOB_NUMBER DESC LIMIT 1")[0][0]
        self.assertEqual((body["found"], body["key"]), (True, str(first)))
        self.assertEqual(F.job_at(body["position"]), str(first))

    def test_request_history_pages(self):
        status, body, _, _ = self.c.get("/api/page?mode=request&top=3&count=3")
        want = F.sql("SELECT REQUEST_ID FROM AgentSS0_12REQUESTHISTORY "
                     "ORDER BY SUBMIT_TIME DESC, REQUEST_ID DESC LIMIT 3 OFFSET 3")
        self.assertEqual([r["id"] for r in body["rows"]], [w[0] for w in want])

    def test_bad_input_is_refused_with_a_reason(self):
        for q in ("mode=nothing", "top=x", "job_above=-4", "start_after=someday",
                  "app_contains=" + "a" * 65):
            status, body, _, _ = self.c.get("/api/page?" + q)
            self.assertEqual(status, 400, q)
            self.assertIn("error", body)


class Follow(unittest.TestCase):
    def test_a_new_job_reaches_the_stream(self):
        c = Client(F)
        c.login("vera")
        c.get("/api/page?mode=job&top=0&count=5")
        s = socket.create_connection(("127.0.0.1", F.port), timeout=10)
        s.sendall(("GET /api/follow HTTP/1.1\r\nHost: x\r\nCookie: %s\r\n\r\n" % c.cookie).encode())
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(4096)
        self.assertIn(b"text/event-stream", got)
        top = F.sql("SELECT MAX(JOB_NUMBER) FROM AgentSS0_12JOBHISTORY")[0][0]
        for n in (1, 2):
            F.sql("INSERT INTO AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, "
                  "Transaction_Number, LastError) VALUES (?, 'NEWJOB', 'x', 1, '0')", top + n)

        def newer():
            nonlocal got
            got += s.recv(4096)
            return b"event: newer" in got
        wait_for(newer, 10, "the newer event")
        data = got.split(b"event: newer\ndata: ")[1].split(b"\n")[0]
        self.assertGreaterEqual(json.loads(data)["newer"], 1)
        s.close()
        status, body, _, _ = c.get("/api/page?mode=job&top=0&count=1")
        self.assertEqual(body["rows"][0]["key"], str(top + 2))


class Security(unittest.TestCase):
    def audit_lines(self):
        try:
            with open(F.audit) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def test_unauthenticated_requests_are_refused(self):
        c = Client(F)
        for path in ("/api/page", "/api/count", "/api/details?key=1", "/api/follow", "/api/me"):
            self.assertEqual(c.get(path)[0], 401, path)
        c.cookie = "hv_session=s1:olga:9999999999:00112233445566778899aabbccddeeff:" + "0" * 64
        self.assertEqual(c.get("/api/page")[0], 401)
        self.assertEqual(c.post("/api/delete", {"keys": ["100001"]})[0], 401)

    def test_delete_needs_the_role_and_the_csrf_token(self):
        victim = F.job_at(40)
        v = Client(F)
        v.login("vera")
        status, body, _, _ = v.post("/api/delete?mode=job", {"keys": [victim]})
        self.assertEqual(status, 403)
        o = Client(F)
        o.login("olga")
        self.assertEqual(o.post("/api/delete?mode=job", {"keys": [victim]}, csrf=False)[0], 403)
        o_wrong = o.request("POST", "/api/delete?mode=job", {"keys": [victim]},
                            headers={"X-CSRF-Token": "0" * 64})
        self.assertEqual(o_wrong[0], 403)
        # Another session's token is no token of this one.
        o2 = Client(F)
        o2.login("olga")
        self.assertEqual(o.request("POST", "/api/delete?mode=job", {"keys": [victim]},
                                   headers={"X-CSRF-Token": o2.csrf})[0], 403)
        # A form of another site cannot send JSON.
        self.assertEqual(o.request("POST", "/api/delete?mode=job", raw="keys=" + victim,
                                   headers={"Content-Type": "application/x-www-form-urlencoded",
                                            "X-CSRF-Token": o.csrf})[0], 415)
        self.assertEqual(F.sql("SELECT COUNT(*) FROM AgentSS0_12JOBHISTORY WHERE JOB_NUMBER=?",
                               int(victim))[0][0], 1)
        status, body, _, _ = o.post("/api/delete?mode=job", {"keys": [victim]})
        self.assertEqual((status, body.get("deleted")), (200, 1))
        self.assertEqual(F.sql("SELECT COUNT(*) FROM AgentSS0_12JOBHISTORY WHERE JOB_NUMBER=?",
                               int(victim))[0][0], 0)
        lines = self.audit_lines()
        refused = [l for l in lines if l["result"].startswith("refused")]
        self.assertTrue(any(l["web_user"] == "vera" and "role viewer" in l["result"]
                            for l in refused))
        self.assertTrue(any(l["web_user"] == "olga" and "CSRF" in l["result"] for l in refused))
        done = [l for l in lines if l["result"] == "deleted"]
        self.assertEqual(done[-1]["web_user"], "olga")
        self.assertEqual(done[-1]["address"], "127.0.0.1")
        self.assertIn(victim, done[-1]["condition"])

    def test_sessions_cookies_and_logout(self):
        c = Client(F)
        status, body, _, headers = c.request("POST", "/api/login",
                                             {"user": "adam", "password": "admin-pw-12"})
        cookie = headers["set-cookie"]
        for attribute in ("HttpOnly", "SameSite=Strict", "Max-Age="):
            self.assertIn(attribute, cookie)
        self.assertNotIn("admin-pw-12", json.dumps(body))
        c.csrf = body["csrf"]
        self.assertEqual(c.get("/api/me")[1]["role"], "admin")
        self.assertEqual(c.post("/api/logout", {})[0], 200)
        stale = Client(F)
        stale.cookie = cookie.split(";")[0]
        self.assertEqual(stale.get("/api/page")[0], 401)

    def test_accounts_changed_take_effect_at_once(self):
        def user(*args, password=None):
            return subprocess.run([TOOL, "user", *args, "--users", F.users], input=password,
                                  text=True, env=F.env, capture_output=True)
        self.assertEqual(user("add", "rita", "--role", "viewer", password="rita-pw-01\n")
                         .returncode, 0)
        self.assertEqual(user("add", "rita", "--role", "viewer", password="x\n").returncode, 1)
        self.assertEqual(user("add", "bad:name", "--role", "viewer").returncode, 2)
        self.assertEqual(user("add", "short", "--role", "viewer", password="1234\n").returncode,
                         2)
        c = Client(F)
        self.assertEqual(c.request("POST", "/api/login",
                                   {"user": "rita", "password": "rita-pw-01"})[0], 200)
        self.assertFalse(c.get("/api/me")[1]["may_delete"])
        self.assertEqual(user("passwd", "rita", "--role", "operator",
                              password="rita-pw-02\n").returncode, 0)
        self.assertTrue(c.get("/api/me")[1]["may_delete"])
        self.assertEqual(user("remove", "rita").returncode, 0)
        self.assertEqual(c.get("/api/page")[0], 401)
        with open(F.users) as f:
            text = f.read()
        self.assertNotIn("rita-pw", text)
        self.assertIn("$argon2id$", text)
        self.assertEqual(os.stat(F.users).st_mode & 0o077, 0)

    def test_failed_logins_are_throttled(self):
        c = Client(F)
        codes = [c.request("POST", "/api/login", {"user": "tess", "password": "wrong"})[0]
                 for _ in range(6)]
        self.assertEqual(codes[:5], [401] * 5)
        self.assertEqual(codes[5], 429)
        # Also the right password waits now.
        status, _, _, headers = c.request("POST", "/api/login",
                                          {"user": "tess", "password": "viewer-pw-2"})
        self.assertEqual(status, 429)
        # Others from the same address still sign in.
        Client(F).login("vera")
        self.assertIn("retry-after", headers)

    def test_static_files_only_from_the_program(self):
        c = Client(F)
        status, _, text, headers = c.get("/")
        self.assertEqual(status, 200)
        self.assertIn("script-src 'self'", headers["content-security-policy"])
        self.assertNotIn("unsafe-inline", headers["content-security-policy"])
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        for path in ("/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/app.js/../../etc",
                     "/static/../CMakeLists.txt", "//etc/passwd", "/app.js%00.html",
                     "/..%2f..%2fetc%2fpasswd"):
            status, _, text, _ = c.get(path)
            self.assertIn(status, (400, 404), path)
            self.assertNotIn("root:", text)

    def test_oversized_and_slow_requests_are_cut(self):
        o = Client(F)
        o.login("olga")
        status = o.request("POST", "/api/delete?mode=job", raw='{"keys": [' + '"1",' * 4000 + '"1"]}',
                           headers={"X-CSRF-Token": o.csrf})[0]
        self.assertEqual(status, 413)
        s = socket.create_connection(("127.0.0.1", F.port), timeout=10)
        s.sendall(b"GET /api/me HTTP/1.1\r\nHost: x\r\n")   # and never the end of the header
        t0 = time.monotonic()
        data = s.recv(4096)
        self.assertLess(time.monotonic() - t0, 8)
        self.assertFalse(data.startswith(b"HTTP/1.1 200"))
        s.close()

    def test_no_secret_or_trace_in_any_answer(self):
        c = Client(F)
        c.login("olga")
        answers = [c.get(p)[2] for p in ("/api/page?job_above=abc", "/api/details?key=%ff",
                                         "/api/search?text=", "/api/position?key=x", "/nothing")]
        answers.append(c.request("POST", "/api/delete", raw="{not json",
                                 headers={"X-CSRF-Token": c.csrf})[2])
        answers.append(c.request("POST", "/api/login", raw='{"user": 5}')[2])
        for text in answers:
            for secret in ("operator-pw-1", "argon2id", "hv_session", c.csrf, "what():",
                           "terminate", "0x", ".cpp", F.dir):
                self.assertNotIn(secret, text)

    def test_streams_per_user_are_limited(self):
        c = Client(F)
        c.login("adam")
        socks = []
        for _ in range(4):
            s = socket.create_connection(("127.0.0.1", F.port), timeout=10)
            s.sendall(("GET /api/follow HTTP/1.1\r\nHost: x\r\nCookie: %s\r\n\r\n"
                       % c.cookie).encode())
            self.assertIn(b"200", s.recv(4096).split(b"\r\n")[0])
            socks.append(s)
        self.assertEqual(c.get("/api/follow")[0], 429)
        for s in socks:
            s.close()


class TwoServers(unittest.TestCase):
    def test_a_shared_session_key_keeps_a_session_across_a_restart(self):
        key = F.dir + "/session.key"
        with open(key, "wb") as f:
            f.write(os.urandom(32))
        a, port_a = F.start_server(("--session-key", key))
        b = other = None
        try:
            c = Client(F)
            c.f = type("At", (), {"port": port_a})
            c.login("vera")
            F.stop_server(a)
            a = None
            b, port_b = F.start_server(("--session-key", key))
            c.f = type("At", (), {"port": port_b})
            status, body, _, _ = c.get("/api/page?mode=job&top=5&count=3")
            self.assertEqual(status, 200)
            self.assertEqual(body["rows"][0]["key"], F.job_at(5))
            # A server with another key does not take the session.
            other, port_o = F.start_server()
            c.f = type("At", (), {"port": port_o})
            self.assertEqual(c.get("/api/page")[0], 401)
        finally:
            for p in (a, b, other):
                if p:
                    F.stop_server(p)


class Tls(unittest.TestCase):
    def test_https_from_a_configured_certificate(self):
        cert, key = F.dir + "/cert.pem", F.dir + "/key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        proc = subprocess.Popen([TOOL, "serve", "--users", F.users, "--listen", "127.0.0.1:0",
                                 "--tls-cert", cert, "--tls-key", key],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=F.env)
        try:
            line = proc.stdout.readline()
            self.assertIn("open https://", line)
            port = int(line.rsplit(":", 1)[1].strip("/\n"))
            ctx = ssl.create_default_context(cafile=cert)
            ctx.check_hostname = False
            c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)
            c.request("POST", "/api/login", json.dumps({"user": "vera",
                                                         "password": "viewer-pw-1"}),
                      {"Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
            self.assertIn("; Secure", r.getheader("Set-Cookie"))
            c.close()
        finally:
            F.stop_server(proc)


if __name__ == "__main__":
    unittest.main()

"""A private `histview serve` on a small demo history, for the API and browser tests: its own
temporary folders, accounts made by `histview user`, a free loopback port, and the history in SQL
for counting positions. The history is the demo's SQLite file, or with HISTVIEW_SERVE_ENGINE=
PostgreSQL or MariaDB the same rows copied into a database of the private test server
(tests/support/pg_server.sh or mariadb_server.sh, described in HISTVIEW_TEST_PG_DIR or
HISTVIEW_TEST_MARIADB_DIR)."""
import csv
import http.client
import json
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import time
import unittest

TOOL = os.environ.get("HISTVIEW_TOOL", "histview")
PASSWORDS = {"olga": "operator-pw-1", "vera": "viewer-pw-1", "adam": "admin-pw-12",
             "tess": "viewer-pw-2"}
ROLES = {"olga": "operator", "vera": "viewer", "adam": "admin", "tess": "viewer"}


def wait_for(predicate, timeout=10.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class ServeFixture:
    def __init__(self, jobs=3000, requests=500, extra=()):
        self.dir = tempfile.mkdtemp(prefix="histview-serve-")
        self.env = dict(os.environ, XDG_DATA_HOME=self.dir + "/data",
                        XDG_CONFIG_HOME=self.dir + "/config", HOME=self.dir)
        self.users = self.dir + "/users"
        for name, pw in PASSWORDS.items():
            subprocess.run([TOOL, "user", "add", name, "--role", ROLES[name], "--users", self.users],
                           input=pw + "\n", text=True, env=self.env, check=True)
        # The demo's history and data source, served as a configured installation would be: the
        # demo's configuration with an audit log, which `serve --demo` would rewrite.
        subprocess.run([TOOL, "demo", "--jobs", str(jobs), "--requests", str(requests)],
                       stdout=subprocess.DEVNULL, env=self.env, check=True)
        demo = self.dir + "/data/histview"
        self.database = demo + "/history.sqlite"
        self.audit = self.dir + "/audit.log"
        config = self.dir + "/config.toml"
        with open(demo + "/config.toml") as f:
            text = f.read()
        with open(config, "w") as f:
            f.write('audit_log = "%s"\n' % self.audit + text)
        self.env.update(ODBCINI=demo + "/odbc.ini", ODBCSYSINI=demo, HISTVIEW_CONFIG=config)
        self.pg = None
        self.maria = None
        if os.environ.get("HISTVIEW_SERVE_ENGINE") == "PostgreSQL":
            self.copy_to_postgresql(demo, config, text)
        elif os.environ.get("HISTVIEW_SERVE_ENGINE") == "MariaDB":
            self.copy_to_mariadb(demo, config, text)
        self.proc, self.port = self.start_server(extra)
        self.url = "http://127.0.0.1:%d" % self.port

    def start_server(self, extra=()):
        """Another `histview serve` on the same history and accounts; (process, port)."""
        proc = subprocess.Popen(
            [TOOL, "serve", "--users", self.users, "--listen", "127.0.0.1:0", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env)
        line = ""
        while "open http" not in line:
            line = proc.stdout.readline()
            if not line:
                raise AssertionError("histview serve did not start: " + proc.stderr.read())
        return proc, int(re.search(r"http://127\.0\.0\.1:(\d+)/", line).group(1))

    @staticmethod
    def stop_server(proc):
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        for s in (proc.stdout, proc.stderr):
            s.close()

    def close(self):
        self.stop_server(self.proc)
        if self.pg:
            subprocess.run(self.pg_drop, capture_output=True)
        if self.maria:
            subprocess.run(self.maria_drop, capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def copy_to_postgresql(self, demo, config, text):
        pgdir = os.environ["HISTVIEW_TEST_PG_DIR"]
        if os.path.exists(pgdir + "/unavailable"):
            with open(pgdir + "/unavailable") as f:
                raise unittest.SkipTest(f.read().strip())
        def read(name):
            with open(pgdir + "/" + name) as f:
                return f.read().strip()
        port, user, bindir = read("port"), read("user"), read("bindir")
        name = "hv_serve_%d" % os.getpid()
        self.pg = [bindir + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
                   "-p", port, "-U", user]
        subprocess.run(self.pg + ["-d", "postgres", "-c", "DROP DATABASE IF EXISTS %s" % name],
                       check=True, capture_output=True)
        subprocess.run(self.pg + ["-d", "postgres", "-c", "CREATE DATABASE %s" % name],
                       check=True, capture_output=True)
        self.pg_drop = self.pg + ["-d", "postgres", "-c", "DROP DATABASE IF EXISTS %s" % name]
        self.pg += ["-d", name]
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        subprocess.run(self.pg + ["-f", root + "/schema/postgresql.sql"], check=True,
                       capture_output=True)
        con = sqlite3.connect(self.database)
        for table in ("AgentSS0_12JOBHISTORY", "AgentSS0_12REQUESTHISTORY",
                      "AgentSS0_12APP_REPORT_FIELD"):
            cur = con.execute("SELECT * FROM " + table)
            path = "%s/%s.csv" % (self.dir, table)
            with open(path, "w", newline="") as f:
                csv.writer(f).writerows(cur)
            columns = ", ".join(c[0] for c in cur.description)
            subprocess.run(self.pg + ["-c", "\\copy %s (%s) FROM '%s' CSV" % (table, columns, path)],
                           check=True, capture_output=True)
        con.close()
        with open(self.dir + "/odbc.ini", "w") as f:
            f.write("[HvServePg]\nDriver = PostgreSQL Unicode\nServername = 127.0.0.1\n"
                    "Port = %s\nDatabase = %s\nUsername = %s\n" % (port, name, user))
        with open(config, "w") as f:
            f.write('audit_log = "%s"\n' % self.audit + text.replace('"QRNReportsDB"', '"HvServePg"'))
        self.env.update(ODBCINI=self.dir + "/odbc.ini", ODBCSYSINI="/etc")

    def copy_to_mariadb(self, demo, config, text):
        mdir = os.environ["HISTVIEW_TEST_MARIADB_DIR"]
        if os.path.exists(mdir + "/unavailable"):
            with open(mdir + "/unavailable") as f:
                raise unittest.SkipTest(f.read().strip())

        def read(name):
            with open(mdir + "/" + name) as f:
                return f.read().strip()
        port, user = read("port"), read("user")
        name = "hv_serve_%d" % os.getpid()
        base = ["mariadb", "--protocol=tcp", "-h", "127.0.0.1", "-P", port, "-u", user,
                "--default-character-set=utf8mb4"]
        subprocess.run(base + ["-e", "DROP DATABASE IF EXISTS %s; CREATE DATABASE %s" %
                               (name, name)], check=True, capture_output=True)
        self.maria_drop = base + ["-e", "DROP DATABASE IF EXISTS %s" % name]
        self.maria = base + [name]
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        with open(root + "/schema/mariadb.sql") as f:
            subprocess.run(self.maria, stdin=f, check=True, capture_output=True)

        def literal(v):
            if v is None:
                return "NULL"
            if isinstance(v, (int, float)):
                return str(v)
            return "'" + str(v).replace("\\", "\\\\").replace("'", "''") + "'"
        con = sqlite3.connect(self.database)
        lines = []
        for table in ("AgentSS0_12JOBHISTORY", "AgentSS0_12REQUESTHISTORY",
                      "AgentSS0_12APP_REPORT_FIELD"):
            cur = con.execute("SELECT * FROM " + table)
            columns = ", ".join(c[0] for c in cur.description)
            rows = cur.fetchall()
            for i in range(0, len(rows), 500):
                lines.append("INSERT INTO %s (%s) VALUES %s;" % (table, columns, ",".join(
                    "(" + ",".join(literal(v) for v in r) + ")" for r in rows[i:i + 500])))
        con.close()
        subprocess.run(self.maria, input="\n".join(lines), text=True, check=True,
                       capture_output=True)
        with open(self.dir + "/odbc.ini", "w") as f:
            f.write("[HvServeMaria]\nDriver = MariaDB Unicode\nSERVER = 127.0.0.1\nPORT = %s\n"
                    "DATABASE = %s\nUSER = %s\nCHARSET = utf8mb4\n" % (port, name, user))
        with open(config, "w") as f:
            f.write('audit_log = "%s"\n' % self.audit +
                    text.replace('"QRNReportsDB"', '"HvServeMaria"'))
        self.env.update(ODBCINI=self.dir + "/odbc.ini", ODBCSYSINI="/etc")

    def sql(self, statement, *args):
        """One statement on the history, committed; ? takes the integer arguments."""
        if self.maria:
            for a in args:
                statement = statement.replace("?", str(int(a)), 1)
            out = subprocess.run(self.maria + ["-N", "-B", "-e", statement], check=True,
                                 capture_output=True, text=True).stdout
            return [tuple(int(v) if v.lstrip("-").isdigit() else v for v in line.split("\t"))
                    for line in out.splitlines() if line]
        if self.pg:
            for a in args:
                statement = statement.replace("?", str(int(a)), 1)
            out = subprocess.run(self.pg + ["-At", "-F", "\t", "-c", statement], check=True,
                                 capture_output=True, text=True).stdout
            return [tuple(int(v) if v.lstrip("-").isdigit() else v for v in line.split("\t"))
                    for line in out.splitlines() if line]
        con = sqlite3.connect(self.database)
        try:
            rows = con.execute(statement, args).fetchall()
            con.commit()
            return rows
        finally:
            con.close()

    def job_at(self, position, where="1=1"):
        rows = self.sql("SELECT JOB_NUMBER FROM AgentSS0_12JOBHISTORY WHERE " + where +
                        " ORDER BY JOB_NUMBER DESC LIMIT 1 OFFSET ?", position)
        return str(rows[0][0]) if rows else None


class Client:
    """One browser-like client: its cookie and CSRF token."""

    def __init__(self, fixture):
        self.f = fixture
        self.cookie = None
        self.csrf = None

    def request(self, method, path, body=None, headers=None, raw=None):
        c = http.client.HTTPConnection("127.0.0.1", self.f.port, timeout=30)
        h = dict(headers or {})
        if self.cookie and "Cookie" not in h:
            h["Cookie"] = self.cookie
        data = raw if raw is not None else (json.dumps(body) if body is not None else None)
        if data is not None and "Content-Type" not in h:
            h["Content-Type"] = "application/json"
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        text = r.read().decode("utf-8", "replace")
        c.close()
        for k, v in r.getheaders():
            if k.lower() == "set-cookie" and v.startswith("hv_session="):
                self.cookie = v.split(";")[0]
        try:
            payload = json.loads(text)
        except ValueError:
            payload = None
        return r.status, payload, text, dict((k.lower(), v) for k, v in r.getheaders())

    def login(self, user):
        status, body, _, _ = self.request("POST", "/api/login",
                                          {"user": user, "password": PASSWORDS[user]})
        assert status == 200, body
        self.csrf = body["csrf"]
        return body

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, body, csrf=True):
        return self.request("POST", path, body,
                            headers={"X-CSRF-Token": self.csrf} if csrf and self.csrf else {})

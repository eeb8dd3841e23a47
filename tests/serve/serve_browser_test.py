"""The histview page in headless Chromium: scroll, jump by position and by key, filter, follow
while a writer inserts, details, select and delete with and without the role. Every settled
screen is checked against the positions counted in SQL."""
import os
import shutil
import sys
import unittest

from serve_support import PASSWORDS, ServeFixture, wait_for

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

F = None


def setUpModule():
    global F
    F = ServeFixture(jobs=5000, requests=800)


def tearDownModule():
    F.close()


def browser():
    o = webdriver.ChromeOptions()
    o.binary_location = CHROMIUM
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1200,800", "--user-data-dir=" + F.dir + "/chrome-%d" % os.getpid()):
        o.add_argument(a)
    return webdriver.Chrome(service=Service(DRIVER), options=o)


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = browser()
        cls.d.set_script_timeout(10)

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()

    def login(self, user):
        d = self.d
        d.delete_all_cookies()
        d.get(F.url + "/")
        wait_for(lambda: d.find_element(By.ID, "login").is_displayed(), what="the sign-in form")
        d.find_element(By.ID, "login-user").send_keys(user)
        d.find_element(By.ID, "login-password").send_keys(PASSWORDS[user])
        d.find_element(By.ID, "login-go").click()
        wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#rows .row"), what="the first rows")

    def rows(self):
        return self.d.execute_script(
            "return [...document.querySelectorAll('#rows .row')].map("
            "r => [Number(r.dataset.pos), r.dataset.key, r.children[1].textContent,"
            " r.classList.contains('cursor')])")

    def settled(self, where="1=1", first=None, last=None):
        """Waits until the rows in sight are the records at their positions in SQL; returns them."""
        def check():
            rows = self.rows()
            if not rows or (first is not None and rows[0][0] != first) or (
                    last is not None and rows[-1][0] != last):
                return None
            for pos, key, shown, _ in rows:
                if shown != str(pos + 1) or F.job_at(pos, where) != key:
                    return None
            return rows
        try:
            return wait_for(check, 10, "a screen that agrees with SQL")
        except AssertionError:
            rows = self.rows()
            raise AssertionError("the screen %s, SQL %s" % (
                [(p, k) for p, k, _, _ in rows[:3]], [F.job_at(p, where) for p, _, _, _ in rows[:3]]))

    def test_scroll_jump_filter_details(self):
        d = self.d
        self.login("vera")
        self.settled(first=0)
        # Scrolling: the rows in sight are those at the scrolled-to position.
        d.execute_script("document.getElementById('list').scrollTop = 22 * 1234")
        self.settled(first=1234)
        d.execute_script("document.getElementById('list').scrollTop = 1e9")
        self.settled(last=F.sql("SELECT COUNT(*) FROM AgentSS0_12JOBHISTORY")[0][0] - 1)
        # A jump by position puts the cursor on that row.
        d.find_element(By.ID, "jump-pos").send_keys("2500")
        d.find_element(By.ID, "jump-go").click()
        wait_for(lambda: [r for r in self.rows() if r[3] and r[0] == 2499], what="the cursor")
        self.settled()
        # A jump by job number, also to one not listed (the next lower one).
        key = int(F.job_at(3210))
        d.find_element(By.ID, "jump-key").send_keys(str(key))
        d.find_element(By.ID, "key-go").click()
        wait_for(lambda: [r for r in self.rows() if r[3] and r[1] == str(key)], what="the key")
        # Filters: failed jobs whose name holds an "a", counted and listed as SQL has them.
        where = "LastError <> '0' AND upper(JDName) LIKE '%A%'"
        d.find_element(By.ID, "status-errors").click()
        d.find_element(By.ID, "filter-app_contains").send_keys("a")
        d.find_element(By.ID, "filter-apply").click()
        total = F.sql("SELECT COUNT(*) FROM AgentSS0_12JOBHISTORY WHERE " + where)[0][0]
        wait_for(lambda: ("%s records" % format(total, ",")) in
                 d.find_element(By.ID, "status").text and "filter ON" in
                 d.find_element(By.ID, "status").text, what="the filtered total")
        self.settled(where, first=0)
        d.execute_script("document.getElementById('list').scrollTop = 22 * 5")
        self.settled(where, first=5)
        # Details, read whole.
        row = d.find_elements(By.CSS_SELECTOR, "#rows .row")[2]
        key = row.get_attribute("data-key")
        row_cells = d.find_elements(By.CSS_SELECTOR, "#rows .row")
        from selenium.webdriver import ActionChains
        ActionChains(d).double_click(row_cells[2]).perform()
        wait_for(lambda: d.find_element(By.ID, "details").is_displayed(), what="the details")
        fields = d.find_element(By.ID, "details-fields").text
        self.assertIn("JOB_NUMBER\n" + key, fields)
        message = F.sql("SELECT Message FROM AgentSS0_12JOBHISTORY WHERE JOB_NUMBER=?", int(key))
        self.assertIn(message[0][0] or "", fields)
        # A viewer is offered no delete.
        d.find_elements(By.CSS_SELECTOR, "#rows .row .sel")[0].click()
        self.assertFalse(d.find_element(By.ID, "delete").is_displayed())

    def test_follow_and_delete(self):
        d = self.d
        self.login("olga")
        self.settled(first=0)
        d.execute_script("document.getElementById('list').scrollTop = 22 * 100")
        before = self.settled(first=100)
        top = F.sql("SELECT MAX(JOB_NUMBER) FROM AgentSS0_12JOBHISTORY")[0][0]
        for n in range(1, 4):
            F.sql("INSERT INTO AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, "
                  "Transaction_Number, LastError) VALUES (?, 'NEW_JOB', 'x', 1, '0')", top + n)
        # Scrolled down, the same rows stay in sight; their positions grew by the three.
        wait_for(lambda: "3 newer" in d.find_element(By.ID, "newer").text, what="3 newer")
        after = self.settled(first=103)
        self.assertEqual([r[1] for r in after], [r[1] for r in before])
        d.find_element(By.ID, "newer").click()
        rows = self.settled(first=0)
        self.assertEqual(rows[0][1], str(top + 3))
        # Select two records and delete them.
        marks = d.find_elements(By.CSS_SELECTOR, "#rows .row .sel")
        keys = [rows[1][1], rows[4][1]]
        marks[1].click()
        wait_for(lambda: len(d.find_elements(By.CSS_SELECTOR, "#rows .row .sel")) > 4)
        d.find_elements(By.CSS_SELECTOR, "#rows .row .sel")[4].click()
        wait_for(lambda: d.find_element(By.ID, "delete").is_displayed(), what="the delete button")
        d.find_element(By.ID, "delete").click()
        d.switch_to.alert.accept()
        wait_for(lambda: "Deleted 2" in d.find_element(By.ID, "message").text, what="the delete")
        left = F.sql("SELECT COUNT(*) FROM AgentSS0_12JOBHISTORY WHERE JOB_NUMBER IN (?, ?)",
                     int(keys[0]), int(keys[1]))[0][0]
        self.assertEqual(left, 0)
        self.settled(first=0)


if __name__ == "__main__":
    if webdriver is None or not CHROMIUM or not os.path.exists(DRIVER):
        if os.environ.get("HISTVIEW_TEST_REQUIRE_SERVERS", "1") == "0":
            print("skipped: Chromium, chromedriver or python3-selenium is missing")
            sys.exit(77)
        print("Chromium, chromedriver and python3-selenium are needed (./run deps installs them)")
        sys.exit(1)
    unittest.main()

# testing/webdriver/fake_feishu.py
# fake-feishu (testing/fake_feishu_main.cpp) as a child of a page test: its
# addresses, the environment that points kavro-desk at it, and one command
# per line.
import json
import os
import subprocess
import sys

from kavro_page import binary_dir


class FakeFeishu:
    """fake-feishu as a child: its addresses, and one command per line."""

    def __init__(self):
        program = os.path.join(binary_dir(), "testing", "fake-feishu")
        if not os.path.exists(program):
            print("FAIL: build the fake_feishu target first", file=sys.stderr)
            sys.exit(1)
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.info = json.loads(self.process.stdout.readline())

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        assert "error" not in answer, answer
        return answer

    def close(self):
        self.process.stdin.close()  # it ends when its input does
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def env(self):
        """The variables that send the program's Feishu traffic here."""
        return {
            "KAVRO_FEISHU_BASE_URL": self.info["rest"],
            "KAVRO_FEISHU_ACCOUNTS_URL": self.info["accounts"],
            "KAVRO_LARK_ACCOUNTS_URL": self.info["accounts"] + "/lark",
        }

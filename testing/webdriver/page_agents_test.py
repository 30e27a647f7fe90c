# testing/webdriver/page_agents_test.py
# The Agents screen of the real program, on one launch: the endpoint refuses
# a port that is taken with the core's own text, then turns on and shows its
# token once; to-dos are added and one marked done from the page; the
# official MCP client from npm (testing/mcp_client) reads the open to-dos
# through the endpoint and the page answers the call and lists it; a note the
# user kept out of AI context is neither listed nor read; a to-do is deleted;
# adding one to the calendar asks first (a plain button, not a delete's red
# one), shows the core's refusal of a bad time span, then writes the event
# into KAVRO_CALENDAR_DIR; rotating the
# token gets the old one refused by the endpoint; back on the screen the
# token is masked; the screen in Chinese; last, a to-do whose task note cannot
# be written is saved once and the page says which file failed.
import glob
import json
import os
import re
import socket
import subprocess
import sys
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, free_port, missing_tool, require_tools, run_flows, wait_for  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "node", "xclip")

CLIENT_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "mcp_client"))


def require_client():
    if os.path.isdir(os.path.join(CLIENT_DIR, "node_modules", "@modelcontextprotocol", "sdk")):
        return
    missing_tool("the MCP client is not installed (run testing/mcp_client/install.sh)")


def call_tool(url, token, tool, arguments, folder):
    """The official client: initialize, tools/list, one tools/call. The token
    travels in the environment, not on the command line."""
    env = dict(os.environ, MCP_TOKEN=token, MCP_TOOL=tool, MCP_TOOL_ARGS=json.dumps(arguments))
    done = subprocess.run(["node", os.path.join(CLIENT_DIR, "client.mjs"), url], env=env,
                          cwd=folder, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def post_initialize(port, token):
    """A bare JSON-RPC initialize; (status, body)."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}}).encode()
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/mcp", data=body, method="POST",
        headers={"Content-Type": "application/json", "Authorization": f"Bearer {token}"})
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, json.load(answer)
    except urllib.error.HTTPError as error:
        return error.code, json.load(error)


def todo_titles(page):
    return page.run("return [...document.querySelectorAll('#todo-list .todo-row .todo-title')]"
                    ".map((e) => e.textContent);")


def row(page, title):
    """A CSS selector for the listed to-do with this title (by its id)."""
    todo_id = wait_for(lambda: page.run(
        "const r = [...document.querySelectorAll('#todo-list .todo-row')]"
        ".find((e) => e.querySelector('.todo-title').textContent === arguments[0]);"
        "return r ? r.dataset.id : null;", title), 20, f"{title!r} listed")
    return f'#todo-list .todo-row[data-id="{todo_id}"]'


def main():
    require_client()
    calendar_dir = {}

    env = {}

    def before(p):
        calendar_dir["path"] = os.path.join(p.folder, "calendars")
        env["KAVRO_CALENDAR_DIR"] = calendar_dir["path"]
        # Two notes; the user kept one out of AI context.
        notes = os.path.join(p.app_data, "local-inspirations")
        os.makedirs(notes)
        with open(os.path.join(notes, "index.json"), "w") as f:
            json.dump([
                {"id": "inspiration:shared", "text": "Pricing idea for the venue",
                 "tags": ["pricing"], "createdAt": "2026-01-02T10:00:00.000Z"},
                {"id": "inspiration:private", "text": "Salary notes for the venue team",
                 "tags": [], "aiContextEnabled": False, "createdAt": "2026-01-01T10:00:00.000Z"},
            ], f)

    page = KavroPage.launch("agents", env=env, before_launch=before)
    state = {}

    def endpoint_refuses_a_taken_port_then_turns_on():
        page.wait_script("return document.body.dataset.window === 'main';")
        page.go("agents")
        page.wait_text("#mcp-state", "Off")
        page.wait_visible("#mcp-token-masked")
        assert not page.find_all("#mcp-token")
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        try:
            page.run("document.getElementById('mcp-port').value = arguments[0];",
                     str(taken.getsockname()[1]))
            page.click("#mcp-enabled")
            page.click("#mcp-apply")
            page.wait_text("#mcp-error", "MCP port is already in use")
            page.wait_text("#mcp-state", "Off")
            assert not page.find_all("#mcp-token"), "a failed change shows no token"
        finally:
            taken.close()
        state["port"] = free_port()
        page.run("document.getElementById('mcp-port').value = arguments[0];", str(state["port"]))
        page.click("#mcp-apply")
        page.wait_text("#mcp-state", "On")
        page.wait_text("#mcp-address", f"http://127.0.0.1:{state['port']}/mcp")
        assert not page.visible("#mcp-error")
        page.wait_visible("#mcp-token")
        token = page.run("return document.getElementById('mcp-token').textContent;")
        assert re.fullmatch(r"[0-9a-f]{64}", token), token
        state["token"] = token
        page.wait_text("#mcp-token-hint", "shown only this once")
        page.click("#mcp-copy")
        page.wait_script("const t = document.getElementById('toast');"
                         "return !t.hidden && t.textContent.includes('Token copied');",
                         10, "the copy to be confirmed")
        copied = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True,
                                text=True, timeout=20, env=dict(page.env))
        assert copied.stdout == token, copied
        page.screenshot("page-agents-token")
        page.click("#mcp-token-done")
        page.wait_text("#mcp-token-masked", token[-4:])
        assert token not in page.run("return document.body.textContent;")

    def add_and_complete_todos_from_the_page():
        page.wait_visible("#todo-empty")
        for title in ("Send the board deck", "Book the venue"):
            field = page.find("#todo-title")
            field.send_keys(title)
            from selenium.webdriver.common.keys import Keys
            field.send_keys(Keys.ENTER)
            wait_for(lambda: title in todo_titles(page), 20, f"{title!r} listed")
        assert todo_titles(page) == ["Book the venue", "Send the board deck"], todo_titles(page)
        page.wait_text("#todo-count", "2 open")
        page.click(row(page, "Book the venue") + " .todo-done")
        venue = row(page, "Book the venue")
        wait_for(lambda: page.run("const r = document.querySelector(arguments[0]);"
                                  "return r !== null && r.classList.contains('done');", venue),
                 20, "the row marked done")
        page.wait_text("#todo-count", "1 open")
        stored = page.run("return window.__KAVRO__.invoke('todo_list');")
        assert {t["title"]: t["completed"] for t in stored} == {
            "Send the board deck": False, "Book the venue": True}, stored

    def the_mcp_client_reads_the_open_todos_and_the_page_answers():
        url = f"http://127.0.0.1:{state['port']}/mcp"
        out = call_tool(url, state["token"], "list_local_todos", {"status": "open"}, page.folder)
        assert "list_local_todos" in out["tools"], out
        result = out["user"]
        assert result["isError"] is False, result
        listed = json.loads(result["content"][0]["text"])
        assert [t["title"] for t in listed] == ["Send the board deck"], listed
        assert listed[0]["completed"] is False
        page.wait_script("const r = document.querySelector('#mcp-calls .call-row');"
                         "return r && r.dataset.tool === 'list_local_todos'"
                         " && r.dataset.state === 'done';", 20, "the call listed as answered")
        # A tool that needs an account this computer has not: an error result.
        out = call_tool(url, state["token"], "get_cloud_user", {}, page.folder)
        assert out["user"]["isError"] is True, out
        page.wait_script("const r = document.querySelector('#mcp-calls .call-row');"
                         "return r && r.dataset.tool === 'get_cloud_user'"
                         " && r.dataset.state === 'failed';", 20, "the failed call listed")
        page.screenshot("page-agents")

    def notes_kept_out_of_ai_context_stay_out():
        url = f"http://127.0.0.1:{state['port']}/mcp"
        out = call_tool(url, state["token"], "list_local_notes", {"keyword": "venue"}, page.folder)
        listed = json.loads(out["user"]["content"][0]["text"])
        assert [n["id"] for n in listed] == ["inspiration:shared"], listed
        out = call_tool(url, state["token"], "get_local_note", {"id": "inspiration:private"},
                        page.folder)
        assert out["user"]["isError"] is True, out
        assert "Salary" not in json.dumps(out)

    def delete_a_todo_after_confirming():
        page.click(row(page, "Book the venue") + " .todo-delete")
        page.wait_visible("#confirm")
        page.click("#confirm-cancel")
        assert "Book the venue" in todo_titles(page)
        page.click(row(page, "Book the venue") + " .todo-delete")
        page.click("#confirm-ok")
        wait_for(lambda: todo_titles(page) == ["Send the board deck"], 20, "the row gone")
        stored = page.run("return window.__KAVRO__.invoke('todo_list');")
        assert [t["title"] for t in stored] == ["Send the board deck"], stored

    def add_a_todo_to_the_calendar():
        page.click(row(page, "Send the board deck") + " .todo-calendar")
        page.wait_visible(row(page, "Send the board deck") + " .todo-cal-start")

        def set_times(start, end):
            page.run("const r = document.querySelector(arguments[0]);"
                     "r.querySelector('.todo-cal-start').value = arguments[1];"
                     "r.querySelector('.todo-cal-end').value = arguments[2];",
                     row(page, "Send the board deck"), start, end)
            page.click(row(page, "Send the board deck") + " .todo-cal-add")
            page.wait_visible("#confirm")
            # Adding is not deleting: a plain button and plain quotes.
            assert page.find("#confirm-text").text.startswith(
                'Add "Send the board deck" to your calendar, '), page.find("#confirm-text").text
            assert page.find("#confirm-ok").text == "Add to calendar"
            assert "btn-danger" not in page.find("#confirm-ok").get_attribute("class")
            page.screenshot("page-agents-calendar-confirm")
            page.click("#confirm-ok")

        # The core's refusal, as it words it.
        set_times("2027-03-04T11:00", "2027-03-04T10:00")
        page.wait_text(row(page, "Send the board deck") + " .todo-cal-status.error",
                       "Calendar end time must be later than start time")
        # What was typed stays for the next try.
        assert page.run("return document.querySelector(arguments[0] + ' .todo-cal-end').value;",
                        row(page, "Send the board deck")) == "2027-03-04T10:00"
        page.screenshot("page-agents-calendar-refused")
        assert not glob.glob(os.path.join(calendar_dir["path"], "*", "*.ics"))
        set_times("2027-03-04T10:00", "2027-03-04T11:00")
        page.wait_text(row(page, "Send the board deck") + " .todo-cal-status.ok",
                       "Saved to " + os.path.join(calendar_dir["path"], "kavro"))
        page.wait_visible(row(page, "Send the board deck") + " .todo-in-calendar")
        events = glob.glob(os.path.join(calendar_dir["path"], "kavro", "*.ics"))
        assert len(events) == 1, events
        with open(events[0]) as f:
            text = f.read()
        assert "SUMMARY:Send the board deck" in text, text
        stored = page.run("return window.__KAVRO__.invoke('todo_list');")[0]
        assert stored["calendarStartAt"].startswith("2027-03-04T10:00:00"), stored
        page.screenshot("page-agents-calendar")

    def rotating_the_token_locks_out_the_old_one():
        old = state["token"]
        assert post_initialize(state["port"], old)[0] == 200
        page.click("#mcp-rotate")
        page.wait_visible("#confirm")
        # The next question after the calendar's is red again.
        assert "btn-danger" in page.find("#confirm-ok").get_attribute("class")
        page.click("#confirm-ok")
        page.wait_visible("#mcp-token")
        new = page.run("return document.getElementById('mcp-token').textContent;")
        assert re.fullmatch(r"[0-9a-f]{64}", new) and new != old, (old, new)
        status, body = post_initialize(state["port"], old)
        assert (status, body) == (401, {"error": "MCP authentication required"}), (status, body)
        status, body = post_initialize(state["port"], new)
        assert status == 200 and body["result"]["serverInfo"]["name"] == "kavro-desktop", body
        # Shown once: gone when the screen is opened again.
        page.go("record")
        page.go("agents")
        page.wait_visible("#mcp-token-masked")
        page.wait_text("#mcp-state", "On")
        assert not page.find_all("#mcp-token")
        assert new not in page.run("return document.body.textContent;")
        # The settings file keeps the new token, owner-only.
        settings = os.path.join(page.app_data, "desktop-mcp.json")
        assert os.stat(settings).st_mode & 0o777 == 0o600
        with open(settings) as f:
            assert json.load(f)["token"] == new

    def chinese_text_when_chosen():
        page.choose_language("zh-CN")
        page.wait_text("[data-nav='agents']", "智能体")
        page.go("agents")
        page.wait_text("#mcp-state", "已开启")
        page.wait_text("#todo-count", "1 项未完成")
        page.run("document.getElementById('toast').hidden = true;")
        page.screenshot("page-agents-zh")

    def an_unwritten_task_note_is_said_and_the_todo_saved_once():
        tasks = os.path.join(page.app_data, "vault", "Tasks")
        os.rename(tasks, tasks + ".kept")
        with open(tasks, "w") as f:
            f.write("a file where the folder goes")
        try:
            from selenium.webdriver.common.keys import Keys
            page.find("#todo-title").send_keys("写周报", Keys.ENTER)
            wait_for(lambda: page.toast_text().startswith(
                f"待办已保存，但未能写入它的 Markdown 任务笔记（{tasks}: Not a directory"), 20,
                "the unwritten note said")
            wait_for(lambda: todo_titles(page).count("写周报") == 1, 20, "the to-do listed once")
            assert page.find("#todo-title").get_attribute("value") == ""  # saved: input cleared
            page.screenshot("page-agents-unwritten-note")
            stored = page.run("return window.__KAVRO__.invoke('todo_list');")
            assert [t["title"] for t in stored].count("写周报") == 1, stored
            assert all("mirrorWarning" not in t for t in stored), stored
        finally:
            os.remove(tasks)
            os.rename(tasks + ".kept", tasks)

    try:
        run_flows(endpoint_refuses_a_taken_port_then_turns_on,
                  add_and_complete_todos_from_the_page,
                  the_mcp_client_reads_the_open_todos_and_the_page_answers,
                  notes_kept_out_of_ai_context_stay_out,
                  delete_a_todo_after_confirming, add_a_todo_to_the_calendar,
                  rotating_the_token_locks_out_the_old_one, chinese_text_when_chosen,
                  an_unwritten_task_note_is_said_and_the_todo_saved_once, page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()

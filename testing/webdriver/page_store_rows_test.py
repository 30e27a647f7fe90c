# testing/webdriver/page_store_rows_test.py
# The real program's screens over record stores that hold, beside one good
# record each, rows without a string id (null, a number, a string, an array,
# an object without "id", one whose "id" is a number): Notes, To-dos,
# Recordings and the hotword packages in Settings each draw their one good
# record, and the stores keep every row as it was.
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, require_tools, run_flows  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver")

STAMP = "2025-01-01T00:00:00.000Z"
UUID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427"
ODD_ROWS = [None, 7, "a line", ["x"], {"noid": 1, "title": "no id"},
            {"id": 5, "title": "five", "name": "five", "text": "five"}]
GOOD = {
    "local-inspirations": {"id": f"inspiration:{UUID}", "text": "A good note", "tags": [],
                           "createdAt": STAMP, "updatedAt": STAMP},
    "local-todos": {"id": f"todo:{UUID}", "title": "A good to-do", "completed": False,
                    "createdAt": STAMP, "updatedAt": STAMP},
    "local-transcriptions": {"id": f"local:{UUID}", "title": "A good recording",
                             "status": "completed", "createdAt": STAMP},
    "local-hotwords": {"id": "hw-good", "name": "Good words", "enabled": True,
                       "createdAt": STAMP, "terms": []},
}


def store_file(page, store):
    return os.path.join(page.app_data, store, "index.json")


def main():
    def before(p):
        for store, good in GOOD.items():
            os.makedirs(os.path.dirname(store_file(p, store)))
            with open(store_file(p, store), "w") as f:
                json.dump([good] + ODD_ROWS, f)

    page = KavroPage.launch("store-rows", before_launch=before)

    def texts(css):
        return page.run("return [...document.querySelectorAll(arguments[0])]"
                        ".map((e) => e.textContent);", css)

    def notes_list_the_good_note():
        page.go("notes")
        page.wait_script("return document.querySelectorAll('#notes-list .note-row').length === 1"
                         " && document.querySelector('#notes-list .note-row .note-text')"
                         ".textContent === 'A good note';", what="the good note alone")
        assert texts("#notes-list .note-row .note-text") == ["A good note"]

    def todos_list_the_good_todo():
        page.go("agents")
        page.wait_script("return document.querySelectorAll('#todo-list .todo-row').length === 1;",
                         what="the good to-do alone")
        assert texts("#todo-list .todo-row .todo-title") == ["A good to-do"]

    def recordings_list_the_good_recording():
        page.go("recordings")
        page.wait_script("return document.body.dataset.recordingsDrawn === '1';",
                         what="the good recording alone")
        assert texts(".rec-row .rec-title") == ["A good recording"]

    def settings_list_the_good_hotwords():
        page.go("settings")
        page.wait_script("return document.querySelectorAll('#hotwords-list .hotword-row')"
                         ".length === 1;", what="the good package alone")
        assert texts("#hotwords-list .hotword-row .model-label") == ["Good words"]

    def the_stores_keep_every_row():
        for store, good in GOOD.items():
            with open(store_file(page, store)) as f:
                assert json.load(f) == [good] + ODD_ROWS, store
            assert not [n for n in os.listdir(os.path.dirname(store_file(page, store)))
                        if ".corrupt-" in n], store

    try:
        run_flows(notes_list_the_good_note, todos_list_the_good_todo,
                  recordings_list_the_good_recording, settings_list_the_good_hotwords,
                  the_stores_keep_every_row, page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()

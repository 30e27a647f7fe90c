# testing/webdriver/page_bot_chat_test.py
# The Feishu bot answered from the page, on one launch of the real program
# against the loopback Feishu platform (testing/fake_feishu_main.cpp), first in
# English, then in Chinese. Flows: the app is saved and the bot comes online;
# the settings test the connection, fill the target chat from the bot's chats
# and send a test message there; chat messages arrive over the long connection
# and are listed, a direct one is answered through a streaming card (the
# acknowledgement, the growing answer, the finish that turns streaming off)
# and a group message that does not mention the bot is not offered an answer;
# when the card cannot be created the answer goes as a Markdown card, and when
# no card can be sent, as text; a completed transcription (the test engine)
# pushes its summary card to the target chat.
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from fake_feishu import FakeFeishu  # noqa: E402
from kavro_page import (KavroPage, binary_dir, install_test_engine,  # noqa: E402
                        require_tools, run_flows, wait_for)

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "ffprobe")

# What the page says (and sends) in each language.
TEXTS = {
    "en": {
        "saved": "Bot settings saved",
        "running": "Running",
        "testOk": "Connected as Kavro page bot.",
        "chatOption": "Team chat (oc_team)",
        "testMessage": "Test message from Kavro: the bot can post to this chat.",
        "testSent": "Test message sent to oc_team.",
        "direct": "Direct chat",
        "notAddressed": "Not addressed to the bot",
        "ack": "Writing an answer…",
        "card": "Answered with a card",
        "markdown": "Answered with a Markdown card",
        "text": "Answered as plain text",
        "replying": "Replying to ou_alice",
        "summarySent": "sent to the target chat",
        "count": "received",
    },
    "zh-CN": {
        "saved": "机器人设置已保存",
        "running": "运行中",
        "testOk": "已连接，机器人为 Kavro page bot。",
        "chatOption": "Team chat (oc_team)",
        "testMessage": "来自 Kavro 的测试消息：机器人可以在此群聊中发消息。",
        "testSent": "测试消息已发送到 oc_team。",
        "direct": "单聊",
        "notAddressed": "不是发给机器人的",
        "ack": "正在撰写回答…",
        "card": "已用卡片回答",
        "markdown": "已用 Markdown 卡片回答",
        "text": "已用纯文本回答",
        "replying": "回复 ou_alice",
        "summarySent": "的摘要已发送到目标群聊",
        "count": "已收到",
    },
}


def main():
    if not os.path.exists(os.path.join(binary_dir(), "testing", "fake-stt-sidecar")):
        print("FAIL: build the fake_stt_sidecar target first", file=sys.stderr)
        sys.exit(1)
    fake = FakeFeishu()
    env = fake.env()
    audio = {}

    def before(p):
        install_test_engine(p)
        audio["path"] = os.path.join(p.folder, "meeting.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=16000", "-t", "3", "-ac", "1",
                        audio["path"]], check=True)

    page = KavroPage.launch("bot-chat", env=env, before_launch=before)
    lang = {"code": "en"}

    def say(key):
        return TEXTS[lang["code"]][key]

    def shot(name):
        page.screenshot(f"{name}-{'en' if lang['code'] == 'en' else 'zh'}")

    def ops(kind=None):
        found = fake.command("state")["messages"]
        return [m for m in found if kind is None or m["op"] == kind]

    def app_saved_and_online():
        page.wait_script("return document.body.dataset.window === 'main';")
        # The engine the summary's transcription runs on.
        page.choose_engine("whisper", "small-q5_1")
        page.go("bot")
        page.wait_text("#bot-inbox-empty", "No messages yet.")
        # The form is there once the saved settings were read.
        page.wait_script("return document.getElementById('bot-settings').dataset.read === 'read';")
        page.find("#bot-app-id").send_keys(fake.info["appId"])
        page.find("#bot-secret").send_keys("sec-page-bot")
        page.click("#bot-enabled")
        page.click("#bot-save")
        page.wait_text("#toast", say("saved"))
        page.wait_script("return document.getElementById('bot-state-raw').textContent === 'online';",
                         40, "the bot online")
        page.wait_text("#bot-state", say("running"))

    def settings_test_pick_and_send():
        page.go("bot")
        page.click("#bot-test")
        page.wait_text("#bot-test-result", say("testOk"))
        # The chat picker lists the bot's chats and fills the target chat.
        page.click("#bot-chats-load")
        page.wait_script("return !document.getElementById('bot-chat-pick').hidden;")
        labels = page.run("return [...document.querySelectorAll('#bot-chat-pick option')]"
                          ".map((o) => o.textContent);")
        assert say("chatOption") in labels and "设计评审 (oc_design)" in labels, labels
        assert page.run("return document.activeElement.id;") == "bot-chat-pick"
        page.run("const s = document.getElementById('bot-chat-pick'); s.value = 'oc_team';"
                 "s.dispatchEvent(new Event('change', {bubbles: true}));")
        assert page.run("return document.getElementById('bot-target-chat').value;") == "oc_team"
        # The test message goes to the chat just chosen: the form is saved first.
        sent_before = len(ops("send"))
        page.click("#bot-test-message")
        page.wait_text("#bot-test-result", say("testSent"))
        sends = ops("send")
        assert len(sends) == sent_before + 1, sends
        assert sends[-1]["target"] == "oc_team" and sends[-1]["msgType"] == "text", sends[-1]
        assert sends[-1]["content"] == {"text": say("testMessage")}, sends[-1]
        page.go("settings")
        page.go("bot")
        page.wait_script("return document.getElementById('bot-target-chat').value === 'oc_team';")
        page.run("document.getElementById('bot-test-result').scrollIntoView({block: 'center'});")
        shot("bot-settings-tools")

    def messages_arrive_and_a_card_answers():
        from selenium.webdriver.common.keys import Keys
        page.go("bot")
        direct = fake.command("message oc_direct p2p no ou_alice When is the review?")["messageId"]
        other = fake.command("message oc_team group no ou_bob Lunch at noon")["messageId"]
        page.wait_text("#bot-messages", "Lunch at noon")
        page.wait_text("#bot-inbox-count", say("count"))
        first = page.run("return document.querySelector('#bot-messages li').dataset.messageId;")
        assert first == other, first  # the newest on top
        row = f"#bot-messages li[data-message-id='{direct}']"
        page.wait_text(row, "When is the review?")
        page.wait_text(row, "ou_alice")
        page.wait_text(row, say("direct"))
        page.wait_text(f"#bot-messages li[data-message-id='{other}']", say("notAddressed"))
        assert not page.find_all(f"#bot-messages li[data-message-id='{other}'] button")
        page.click(f"{row} button")
        page.wait_text("#bot-reply-to", say("replying"))
        assert page.run("return document.activeElement.id;") == "bot-reply-text"
        box = page.find("#bot-reply-text")
        box.send_keys("Thursday at 10.", Keys.ENTER, "Room 4, with the **draft**.")
        shot("bot-chat-reply")
        before = len(ops())
        page.click("#bot-reply-send")
        page.wait_text(f"{row} .bot-msg-reply", say("card"))
        assert page.find("#bot-reply").is_displayed() is False
        answer = "Thursday at 10.\nRoom 4, with the **draft**."
        flow = ops()[before:]
        kinds = [m["op"] for m in flow]
        assert kinds == ["card", "reply", "push", "push", "push", "settings"], flow
        card = flow[0]["content"]
        assert card["body"]["elements"][0]["content"] == say("ack"), card
        assert flow[1]["target"] == direct and flow[1]["msgType"] == "interactive", flow[1]
        assert flow[1]["content"] == {"type": "card", "data": {"card_id": flow[0]["target"]}}
        assert [(m["content"], m["sequence"]) for m in flow[2:5]] == [
            ("Thursday at 10.", 1), (answer, 2), (answer, 3)], flow[2:5]
        assert flow[5]["sequence"] == 4
        assert flow[5]["content"] == {"config": {"streaming_mode": False}}, flow[5]
        shot("bot-chat-card")

    def fallbacks_when_cards_fail():
        from selenium.webdriver.common.keys import Keys
        page.go("bot")
        fake.command("fail cardkit")
        asked = fake.command("message oc_team group yes ou_carol Summarise the plan")["messageId"]
        row = f"#bot-messages li[data-message-id='{asked}']"
        page.wait_text(row, "@Kavro Summarise the plan")
        page.click(f"{row} button")
        before = len(ops())
        page.find("#bot-reply-text").send_keys("Three steps: *draft*, review, ship.")
        page.find("#bot-reply-text").send_keys(Keys.CONTROL, Keys.ENTER)  # sends
        page.wait_text(f"{row} .bot-msg-reply", say("markdown"))
        flow = ops()[before:]
        assert [m["op"] for m in flow] == ["reply"], flow
        assert flow[0]["target"] == asked and flow[0]["msgType"] == "interactive", flow[0]
        assert flow[0]["content"]["elements"][0]["content"] == "Three steps: *draft*, review, ship."
        shot("bot-chat-markdown")
        # No card at all: the answer goes as text.
        fake.command("fail interactive")
        again = fake.command("message oc_direct p2p no ou_alice And the budget?")["messageId"]
        row = f"#bot-messages li[data-message-id='{again}']"
        page.click(f"{row} button")
        before = len(ops())
        page.find("#bot-reply-text").send_keys("Unchanged.")
        page.click("#bot-reply-send")
        page.wait_text(f"{row} .bot-msg-reply", say("text"))
        flow = ops()[before:]
        # The card was created but could not be posted; then the text reply.
        assert [m["op"] for m in flow] == ["card", "reply"], flow
        assert flow[1]["msgType"] == "text" and flow[1]["content"] == {"text": "Unchanged."}, flow
        fake.command("fail none")

    def push_summary(on):
        if page.run("return document.getElementById('bot-push-summary').checked;") != on:
            page.click("#bot-push-summary")
        page.click("#bot-save")
        page.wait_script("return window.__KAVRO__.invoke('feishu_config_get')"
                         f".then((c) => c.pushSummary === {'true' if on else 'false'});",
                         what="the summary switch saved")

    def transcribe():
        return page.run("return window.__KAVRO__.invoke('local_transcription_start',"
                        " { audioPath: arguments[0] });", audio["path"])["id"]

    def summary_card_after_a_transcription():
        page.go("bot")
        # Summaries off: the completed transcription sends nothing...
        push_summary(False)
        sends = len(ops("send"))
        quiet = transcribe()
        page.wait_script("return window.__KAVRO__.invoke('local_transcription_get', "
                         f"{{ id: '{quiet}' }}).then((r) => r.status === 'completed');",
                         60, "the transcription without a summary")
        # ...on again: the next one sends its card, and only that one.
        push_summary(True)
        record = transcribe()
        wait_for(lambda: len(ops("send")) > sends, 60, "the summary card")
        cards = ops("send")[sends:]
        assert len(cards) == 1, cards
        card = cards[0]
        assert card["target"] == "oc_team" and card["msgType"] == "interactive", card
        elements = [e["content"] for e in card["content"]["elements"]]
        assert elements[0] == "**meeting.wav**", elements
        assert "hello" in elements[1] and "world" in elements[1], elements
        # The record's text is the engine's own: no speaker label that a
        # voiceprint could rename later.
        assert "发言人" not in elements[1], elements
        assert elements[2] == "---\n文件 ID：`" + record + "`（Kavro → 笔记中查看全文）", elements
        page.wait_text("#bot-summary-note", say("summarySent"))
        page.run("document.getElementById('bot-summary-note').scrollIntoView({block: 'center'});")
        shot("bot-summary")

    def in_chinese():
        page.choose_language("zh-CN")
        lang["code"] = "zh-CN"
        page.go("bot")
        page.wait_text("#bot-inbox-empty", "还没有消息。")
        page.wait_text("#bot-test", "测试连接")

    flows = [settings_test_pick_and_send, messages_arrive_and_a_card_answers,
             fallbacks_when_cards_fail, summary_card_after_a_transcription]
    try:
        run_flows(app_saved_and_online, *flows, in_chinese, *flows, page=page)
    finally:
        page.close()
        fake.close()


if __name__ == "__main__":
    main()

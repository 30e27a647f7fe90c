# testing/webdriver/page_players_test.py
# Recordings and their players, on one launch of the real program with the
# real sonotap on its file input and a private PulseAudio server: a meeting's
# title is the saved recording's and the field then goes back to the default,
# so the next recording is not saved under it; the Record screen says before
# a start that a recording with the microphone stops after 60 s without sound;
# an opened recording holds no playback stream before its first press, and
# that press moves the position and sounds at the server's sink (how long it
# took is printed; bench/page_player_bench.py holds the figure); a player the
# user paused gives its playback stream back, keeps showing where it was and
# how long it is, and, played again, goes on where it was; the players of a
# recording that is closed give theirs back at once; a player that is
# starting says so, and a second press asks its source again rather than
# pausing it (a source that stalled the first request then plays); a note's
# voice clip shows its length before it is played.
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import (KavroPage, PrivatePulse, require_tools, run_flows, wait_for,  # noqa: E402
                        write_records)
from page_windows_test import Control  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "pulseaudio", "pactl", "parec")

TONE_ID = "local:3f6d2a4e-5b1c-4e8a-9d7f-2c4b6a8e0f13"


class StallingServer:
    """A loopback HTTP server of one WAV file that takes the first `stalls`
    connections and never answers them (all of them when `stalls` is None):
    a media source that cannot start, or that starts only when asked again.
    Later connections get the file, or the byte range asked for."""

    def __init__(self, path, stalls=None):
        with open(path, "rb") as f:
            self.data = f.read()
        self.stalls = stalls
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}/tone.wav"
        self.held = []
        self.accepted = 0

        def accept():
            while True:
                try:
                    conn = self.sock.accept()[0]
                except OSError:
                    return
                self.accepted += 1
                if self.stalls is None or self.accepted <= self.stalls:
                    self.held.append(conn)
                else:
                    threading.Thread(target=self.answer, args=(conn,), daemon=True).start()
        threading.Thread(target=accept, daemon=True).start()

    def answer(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            size = len(self.data)
            first, last, status = 0, size - 1, "200 OK"
            for line in head.decode("latin-1").split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "range" and value.strip().startswith("bytes="):
                    start, _, end = value.strip()[6:].partition("-")
                    first = min(int(start or 0), size - 1)
                    last = min(int(end), size - 1) if end else size - 1
                    status = "206 Partial Content"
            headers = (f"HTTP/1.1 {status}\r\nContent-Type: audio/wav\r\n"
                       f"Content-Length: {last - first + 1}\r\nAccept-Ranges: bytes\r\n"
                       + (f"Content-Range: bytes {first}-{last}/{size}\r\n"
                          if status.startswith("206") else "")
                       + "Connection: close\r\n\r\n")
            try:
                conn.sendall(headers.encode() + self.data[first:last + 1])
            except OSError:
                pass  # the client went away

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


def main():
    pulse = PrivatePulse()
    env = {"SONOTAP_INPUT": "file", "SONOTAP_FAKE_PERMISSIONS": "granted,granted", **pulse.env}

    def before(p):
        tone = os.path.join(p.folder, "tone.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:r=16000",
                        "-t", "30", tone], check=True)
        env.update({"SONOTAP_MIC_FILE": tone, "SONOTAP_SYSTEM_FILE": tone})
        # A recording that sounds from its first sample.
        now = "2026-12-01T09:00:00.000Z"
        write_records(p, [{"id": TONE_ID, "title": "Tone", "sourcePath": tone, "createdAt": now,
                           "updatedAt": now, "transcriptText": "", "status": "completed",
                           "segments": []}])

    page = KavroPage.launch("players", env=env, before_launch=before)
    listener = pulse.listen()
    rec_audio = "document.getElementById('rec-audio')"

    def record(seconds):
        page.click("#record")
        page.wait_recorded(seconds)
        page.click("#stop")
        page.wait_visible("#live-completed", 40)

    def the_title_goes_back_to_the_default_after_a_save():
        page.wait_script("return document.body.dataset.window === 'main';")
        page.wait_text("#opt-silence-hint", "stops and saves itself after 60 s without sound")
        page.click("#record-options input[name='sources'][value='system'] + span")
        assert not page.visible("#opt-silence-hint"), "no silence stop without the microphone"
        page.click("#record-options input[name='sources'][value='both'] + span")
        page.wait_visible("#opt-silence-hint")
        page.screenshot("page-players-record")
        page.find("#opt-title").send_keys("Design review")
        record(2)
        page.wait_text("#live-completed-title", "Design review")
        assert page.run("return document.getElementById('opt-title').value;") == ""
        # The next meeting, started as the tray starts one, has the default title.
        record(2)
        page.wait_text("#live-completed-title", "Meeting")

    player = "document.getElementById('rec-audio-player')"

    def shown(css="#rec-audio-player"):
        """The player's state and the position and length it shows."""
        return page.run("const p = document.querySelector(arguments[0]);"
                        "return [p.dataset.state, p.querySelector('.player-time').textContent];", css)

    def element():
        """What the recording's <audio> says of itself."""
        return page.run(f"const a = {rec_audio}; return {{paused: a.paused, time: a.currentTime,"
                        " ready: a.readyState, network: a.networkState, seeking: a.seeking,"
                        " error: a.error && a.error.code}};")

    def press(css="#rec-audio-player"):
        pressed = time.monotonic()
        page.click(f"{css} .player-play")
        return pressed

    def the_first_press_sounds():
        page.go("recordings")
        page.click(f".rec-row[data-id='{TONE_ID}']")
        page.wait_script(f"return Number({player}?.dataset.duration) > 1;", 30, "the player's length")
        # Read, not played: no player holds a stream that could grow stale.
        wait_for(lambda: not pulse.sink_inputs(), 30, "no stream before the first press")
        assert shown() == ["stopped", "0:00 / 0:30"], shown()
        pressed = press()
        page.wait_script(f"return {player}.dataset.state === 'playing';", 30, "the position to move")
        moved = time.monotonic()
        assert page.run(f"return {rec_audio}.currentTime;") > 0
        sounded = wait_for(lambda: listener.first_sound_after(pressed), 30, "sound at the sink")
        print(f"first press: the position moved after {moved - pressed:.2f} s,"
              f" sound reached the sink after {sounded - pressed:.2f} s")

    def a_paused_player_keeps_its_place_and_gives_its_stream_back():
        page.wait_script(f"return {rec_audio}.currentTime > 1.2;", 30, "a second played")
        press()  # pause
        page.wait_script(f"return {player}.dataset.state === 'stopped';", 10, "paused")
        at = page.run(f"return {rec_audio}.currentTime;")
        was = shown()
        assert at > 1 and was == ["stopped", f"0:{int(at):02d} / 0:30"], (at, was)
        page.run(f"window.__loads = 0; {rec_audio}.addEventListener('loadstart', () => window.__loads++);")
        wait_for(lambda: not pulse.sink_inputs(), 60, "the paused stream given back")
        # Without its stream it still shows where it was and how long it is,
        # and it loads nothing until it is pressed again.
        page.wait_script(f"return {rec_audio}.readyState === 0"
                         f" && {rec_audio}.networkState !== HTMLMediaElement.NETWORK_LOADING;", 30,
                         "the player at rest")
        loads = page.run("return window.__loads;")
        assert shown() == was, (shown(), was)
        page.screenshot("page-players-recording")
        assert page.run("return window.__loads;") == loads
        assert not pulse.sink_inputs(), pulse.sink_inputs()
        # Played again, it goes on where it was.
        pressed = press()
        try:
            page.wait_script(f"return {player}.dataset.state === 'playing';", 30, "playing again")
        except AssertionError as error:
            raise AssertionError(f"{error}; the element: {element()}, streams corked:"
                                 f" {pulse.sink_inputs()}") from error
        resumed = page.run(f"return {rec_audio}.currentTime;")
        assert resumed >= at - 0.05, (at, resumed)
        wait_for(lambda: listener.first_sound_after(pressed), 30, "sound at the sink again")
        wait_for(lambda: pulse.sink_inputs() == [False], 30, "its stream playing, not corked")
        # Closed: its players give their streams back.
        page.click("#rec-back")
        wait_for(lambda: not pulse.sink_inputs(), 30, "no stream after the recording closed")

    def a_player_that_starts_says_so_and_a_press_starts_it_again():
        # (source, connections it leaves unanswered: None for all of them).
        # Pressed again while starting, a player asks its source again and
        # does not pause: one that never answers goes on starting; one that
        # answers the second request plays.
        cases = [("Silent", None), ("Stalled once", 1)]
        control = Control(page.control_socket)
        saved = "#live-playback-player"
        try:
            page.go("record")
            for n, (title, stalls) in enumerate(cases):
                server = StallingServer(os.path.join(page.folder, "tone.wav"), stalls)
                try:
                    answer = control.request({"seam": "emit", "event": "live-translation-event",
                                              "payload": {"type": "completed", "session": {
                                                  "sessionId": f"starting-{n}",
                                                  "recordId": f"local:live:starting-{n}",
                                                  "title": title, "durationMs": 30000,
                                                  "playbackUrl": server.url, "segments": []}}})
                    assert "ok" in answer, answer
                    page.wait_text("#live-completed-title", title)
                    page.wait_text(f"{saved} .player-time", "0:00 / 0:30")
                    press(saved)
                    page.wait_script("return document.getElementById('live-playback-player')"
                                     ".dataset.state === 'starting';", what=f"{title}: starting")
                    wait_for(lambda: server.accepted >= 1, 30, f"{title}: the first request")
                    pressed = press(saved)
                    if stalls is None:
                        assert page.run("return document.getElementById('live-playback').paused;") \
                            is False
                        assert shown(saved) == ["starting", "0:00 / 0:30"], shown(saved)
                        label = page.find(f"{saved} .player-play").get_attribute("aria-label")
                        assert label == "Starting…", label
                        wait_for(lambda: server.accepted >= 2, 30, f"{title}: asked again")
                        assert shown(saved)[0] == "starting", shown(saved)
                        page.screenshot("page-players-starting")
                    else:
                        page.wait_script("return document.getElementById('live-playback-player')"
                                         ".dataset.state === 'playing';", what=f"{title}: playing")
                        wait_for(lambda: listener.first_sound_after(pressed), 30,
                                 f"{title}: sound at the sink")
                        press(saved)  # pause
                        page.wait_script("return document.getElementById('live-playback').paused;")
                finally:
                    server.close()
        finally:
            control.close()

    def a_voice_clip_shows_its_length():
        page.go("notes")
        page.find("#note-text").send_keys("A clip")
        page.click("#voice-start")
        page.wait_script("return document.getElementById('voice-elapsed').textContent >= '0:02';",
                         30, "2 s recorded")
        page.click("#voice-stop")
        page.wait_visible("#voice-pending-row", 30)
        page.click("#note-save")
        page.wait_visible("#note-audio-player", 20)
        page.wait_script("const p = document.getElementById('note-audio-player');"
                         "return Number(p.dataset.duration) > 1.5 && p.dataset.state === 'stopped'"
                         " && p.querySelector('.player-time').textContent.startsWith('0:00 / 0:0');",
                         30, "the clip's length")
        page.run("document.getElementById('note-audio-player').scrollIntoView({block: 'center'});")
        page.screenshot("page-players-clip")

    try:
        run_flows(the_title_goes_back_to_the_default_after_a_save, the_first_press_sounds,
                  a_paused_player_keeps_its_place_and_gives_its_stream_back,
                  a_player_that_starts_says_so_and_a_press_starts_it_again,
                  a_voice_clip_shows_its_length, page=page)
    finally:
        page.close()
        listener.close()
        pulse.close()


if __name__ == "__main__":
    main()

# testing/webdriver/page_live_test.py
# A provider connection set on the Record screen: the page opens it with the
# recording, and the segments a loopback peer speaking the direct JSON
# protocol sends back appear live (partial text apart from final text, with
# its translation); pause and resume. The peer is a minimal WebSocket server on 127.0.0.1.
import base64
import hashlib
import os
import socketserver
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, require_tools, run_flows  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "flite")

REPLIES = [
    '{"method":"recognizedTempResult","asr":"good mor","streamId":"s1","startTs":100}',
    '{"method":"recognizedResult","asr":"good morning everyone","streamId":"s1","startTs":100,"endTs":1900}',
    '{"method":"translatedResult","trans":"大家早上好","streamId":"s1","startTs":100,"endTs":1900,"SpeakerId":0}',
    '{"method":"recognizedTempResult","asr":"let us look at","streamId":"s2","startTs":2100}',
]
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
peer = {"audio_frames": 0, "keys": []}


class Peer(socketserver.BaseRequestHandler):
    def recv_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.request.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def send(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        head += bytes([n]) if n < 126 else (bytes([126]) + struct.pack(">H", n) if n < 65536
                                             else bytes([127]) + struct.pack(">Q", n))
        self.request.sendall(head + payload)

    def handle(self):
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        headers = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip()
        peer["keys"].append(headers.get(b"authorization", b"") + headers.get(b"x-api-key", b""))
        accept = base64.b64encode(hashlib.sha1(headers[b"sec-websocket-key"] + GUID).digest())
        self.request.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        answered = False
        try:
            while True:
                b0, b1 = self.recv_exact(2)
                opcode, n = b0 & 0x0F, b1 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", self.recv_exact(2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", self.recv_exact(8))[0]
                mask = self.recv_exact(4) if b1 & 0x80 else b"\0\0\0\0"
                data = bytes(c ^ mask[i % 4] for i, c in enumerate(self.recv_exact(n)))
                if opcode == 8:
                    self.send(8, data[:2])
                    return
                if opcode == 9:
                    self.send(10, data)
                if opcode == 2:
                    peer["audio_frames"] += 1
                    if not answered:
                        answered = True
                        for reply in REPLIES:
                            self.send(1, reply.encode())
        except (EOFError, ConnectionError):
            return


def main():
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Peer)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"ws://127.0.0.1:{server.server_address[1]}/d"
    env = {"SONOTAP_INPUT": "file"}

    def before(p):
        from page_recording_test import prepare
        prepare(p)
        env.update({"SONOTAP_MIC_FILE": p.speech, "SONOTAP_SYSTEM_FILE": p.silence})

    page = KavroPage.launch("live", env=env, before_launch=before)

    def connection_shows_live_segments():
        page.wait_text("#version", "1.1.13")
        page.click("#providers summary")
        page.run("const s = document.getElementById('provider-mic'); s.value = 'direct';"
                 "s.dispatchEvent(new Event('change', { bubbles: true }));")
        page.find("#provider-url-mic").send_keys(url)
        page.find("#provider-key-mic").send_keys("sk-page-test-key")
        page.find("#opt-title").click()  # the key field's change keeps the key
        page.click("#record")
        page.wait_text("#live-subtitles .subtitle.final .recognized", "good morning everyone")
        page.wait_text("#live-subtitles .subtitle.final .translated", "大家早上好")
        page.wait_text("#live-subtitles .subtitle.partial .recognized", "let us look at")
        assert page.visible("#live-subtitles-empty") is False
        page.screenshot("page-live-segments")
        # Pause and resume: the state follows, and the button says what it will do.
        page.click("#pause")
        page.wait_text("#live-state", "paused")
        page.wait_text("#pause", "Resume")
        page.click("#pause")
        page.wait_text("#live-state", "recording")
        page.click("#stop")
        page.wait_visible("#live-completed", 40)
        assert peer["audio_frames"] > 0
        # The key went to the keyring (the private file store here), not to page storage.
        stored = page.run("return JSON.stringify(localStorage);")
        assert "sk-page-test-key" not in stored, stored

    try:
        run_flows(connection_shows_live_segments, page=page)
    finally:
        page.close()
        server.shutdown()


if __name__ == "__main__":
    main()

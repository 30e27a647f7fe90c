// framework/bridge_script.cpp
#include "framework/bridge_script.h"

#include "framework/app_core.h"

namespace kavro::framework {

const std::string& bridge_script() {
  static const std::string kScript = R"JS((() => {
  if (window.__KAVRO__) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.kavro;
  const listeners = new Map();
  let nextId = 1;
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  const invoke = (command, args, options) => {
    if (!handler) return Promise.reject('the command bridge is not available');
    const message = { cmd: String(command) };
    if (isBytes(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) {
        text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      }
      message.raw64 = btoa(text);
    } else {
      message.args = JSON.stringify(args === undefined ? {} : args);
    }
    if (options && options.headers) message.headers = JSON.stringify(options.headers);
    return handler.postMessage(message).then((answer) => {
      const reply = typeof answer === 'string' ? JSON.parse(answer) : answer;
      if (reply && Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
      return reply ? reply.ok : null;
    });
  };
  const listen = (event, handlerFn) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handlerFn);
    return () => { const m = listeners.get(event); if (m) m.delete(id); };
  };
  const emit = (event, payload) => {
    const m = listeners.get(event);
    if (!m) return;
    for (const fn of Array.from(m.values())) {
      try { fn({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    #handler = null;
    #waiting = [];
    constructor() {
      this.id = nextChannel++;
      channels.set(this.id, this);
    }
    get onmessage() { return this.#handler; }
    set onmessage(fn) {
      this.#handler = typeof fn === 'function' ? fn : null;
      while (this.#handler && this.#waiting.length) this._deliver(this.#waiting.shift());
    }
    _deliver(message) {
      if (!this.#handler) { this.#waiting.push(message); return; }
      try { this.#handler(message); } catch (e) { console.error(e); }
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }
  const deliver = (id, message) => {
    const c = channels.get(id);
    if (c) c._deliver(message);
  };
  Object.defineProperty(window, '__KAVRO__', {
    value: Object.freeze({ invoke, listen, Channel, _emit: emit, _channel: deliver }),
    writable: false, configurable: false,
  });
  if (!('invoke' in window)) window.invoke = invoke;
  if (!('listen' in window)) window.listen = listen;
  if (!('Channel' in window)) window.Channel = Channel;
})();
)JS";
  return kScript;
}

std::string event_delivery_script(std::string_view event, const OrderedJson& payload) {
  // ensure_ascii keeps U+2028/U+2029 and every other non-ASCII text escaped.
  const auto text = [](const Json& v) {
    return v.dump(-1, ' ', true, Json::error_handler_t::replace);
  };
  return "window.__KAVRO__&&window.__KAVRO__._emit(" + text(Json(std::string(event))) + "," +
         text(payload) + ");";
}

std::string channel_delivery_script(uint32_t id, const OrderedJson& message) {
  return "window.__KAVRO__&&window.__KAVRO__._channel(" + std::to_string(id) + "," +
         message.dump(-1, ' ', true, OrderedJson::error_handler_t::replace) + ");";
}

}  // namespace kavro::framework

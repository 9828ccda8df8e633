// Dictation for the suite page: the page's Web Speech recogniser is replaced by one whose start, stop and
// abort travel to the application as keyed relay loads and whose results come back through
// window.__corvinexSpeech. Recognition runs on this machine; no audio leaves it.
(function () {
  "use strict";
  if (window.top !== window) return;
  var ORIGIN = "__APP_ORIGIN__";
  // Another site keeps the browser's own classes and never sees the key.
  if (location.origin !== ORIGIN) return;

  var NAMES = ["SpeechRecognition", "webkitSpeechRecognition"];
  if ("__SPEECH_AVAILABLE__" !== "yes") {
    // Own properties that nothing can redefine: the composer offers no microphone, and the browser's
    // recogniser, which would send the audio to a server, stays out of reach.
    for (var n = 0; n < NAMES.length; n++) {
      try {
        Object.defineProperty(window, NAMES[n], { value: undefined, writable: false, configurable: false });
      } catch (e) {
        // Already fixed by the page: nothing more to do.
      }
    }
    return;
  }

  // The relay key lives only in this closure: never in a global, an attribute or storage.
  var KEY = "__NOTIFY_KEY__";
  // Built-ins taken before any page script can replace them; the steps that see the key call them directly,
  // so no method the page patches later (not even Function.prototype.call) is handed the key.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var encode = encodeURIComponent;
  var doc = document;
  var frameWindow = uncurry(Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, "contentWindow").get);
  var createElement = uncurry(Document.prototype.createElement);
  var appendChild = uncurry(Node.prototype.appendChild);
  var removeChild = uncurry(Node.prototype.removeChild);
  var dispatch = EventTarget.prototype.dispatchEvent;
  var root = document.documentElement;
  var setTimer = setTimeout;
  var MapCtor = Map;
  var EventCtor = Event;
  var DOMExceptionCtor = DOMException;
  var report = typeof reportError === "function" ? reportError : function (e) { console.error(e); };

  var prefix = Math.random().toString(36).slice(2, 10);
  var counter = 0;
  var listening = new MapCtor();  // page session id -> recogniser

  // Each relay gets a frame of its own: two loads on one frame within one task would lose the first.
  function relay(pairs) {
    var frame = createElement(doc, "iframe");
    frame.style.display = "none";
    frame.hidden = true;
    appendChild(root || doc.documentElement, frame);
    var target = "pintel-chrome://speech?k=" + encode(KEY);
    for (var i = 0; i < pairs.length; i++) target += "&" + encode(pairs[i][0]) + "=" + encode(pairs[i][1]);
    // The URL with the key goes through the frame's own location (which no page can redefine), never through
    // an attribute of the DOM: a frame without a window gets no relay.
    var view = frameWindow(frame);
    if (view) view.location.replace(target);
    setTimer(function () {
      if (frame.parentNode) removeChild(frame.parentNode, frame);
    }, 1000);
  }

  function fire(target, type, props) {
    var event = new EventCtor(type);
    if (props) {
      for (var name in props) Object.defineProperty(event, name, { value: props[name], enumerable: true });
    }
    try {
      dispatch.call(target, event);
    } catch (e) {
      report(e);
    }
    var handler = target["on" + type];
    if (typeof handler === "function") {
      try {
        handler.call(target, event);
      } catch (e) {
        report(e);
      }
    }
  }

  function resultList(results) {
    var list = results.slice();
    list.item = function (i) { return i >= 0 && i < list.length ? list[i] : null; };
    return list;
  }

  function result(transcript, isFinal) {
    var alternative = { transcript: transcript, confidence: 1 };
    var one = [alternative];
    one.isFinal = isFinal;
    one.item = function (i) { return i === 0 ? alternative : null; };
    return one;
  }

  function text(value) {
    return value === undefined || value === null ? "" : String(value).trim();
  }

  class CorvinexSpeechRecognition extends EventTarget {
    #id = null;
    #signature = "";

    constructor() {
      super();
      this.lang = "";
      this.continuous = false;
      this.interimResults = false;
      this.maxAlternatives = 1;
      this.grammars = null;
      this.onresult = null;
      this.onerror = null;
      this.onend = null;
      this.onstart = null;
      this.onaudiostart = null;
      this.onaudioend = null;
      this.onsoundstart = null;
      this.onsoundend = null;
      this.onspeechstart = null;
      this.onspeechend = null;
      this.onnomatch = null;
    }

    start() {
      if (this.#id !== null) {
        throw new DOMExceptionCtor("Speech recognition has already started.", "InvalidStateError");
      }
      // One microphone per page.
      var others = [];
      listening.forEach(function (other) { others.push(other); });
      for (var i = 0; i < others.length; i++) if (others[i] !== this) others[i].abort();
      counter += 1;
      var id = prefix + "-" + counter;
      this.#id = id;
      this.#signature = "";
      listening.set(id, this);
      relay([["a", "start"], ["s", id], ["l", this.lang || navigator.language || ""]]);
      var self = this;
      setTimer(function () {
        if (self.#id !== id) return;
        fire(self, "start");
        fire(self, "audiostart");
      }, 0);
    }

    stop() {
      if (this.#id === null) return;
      relay([["a", "stop"], ["s", this.#id]]);
    }

    abort() {
      if (this.#id === null) return;
      relay([["a", "cancel"], ["s", this.#id]]);
      this.#end("aborted");
    }

    // A page message for the page session `id`; anything for another session is not this one's.
    _corvinexMessage(id, message) {
      if (id !== this.#id) return;
      if (message.t !== "text") {
        this.#end(message.error === undefined || message.error === null ? null : String(message.error));
        return;
      }
      var settled = text(message.final);
      var moving = text(message.live);
      var results = [];
      if (settled) results.push(result(settled, true));
      if (moving && this.interimResults) results.push(result(moving, false));
      if (results.length === 0) return;
      var signature = results.map(function (r) { return r.isFinal + ":" + r[0].transcript; }).join("|");
      if (signature === this.#signature) return;
      this.#signature = signature;
      fire(this, "result", { resultIndex: 0, results: resultList(results) });
      // One utterance, as the browser's recogniser does when not continuous.
      if (!this.continuous && settled) this.stop();
    }

    #end(error) {
      listening.delete(this.#id);
      this.#id = null;
      if (error) fire(this, "error", { error: error, message: "" });
      fire(this, "audioend");
      fire(this, "end");
    }
  }

  var deliver = CorvinexSpeechRecognition.prototype._corvinexMessage;
  delete CorvinexSpeechRecognition.prototype._corvinexMessage;

  for (var k = 0; k < NAMES.length; k++) {
    Object.defineProperty(window, NAMES[k], {
      value: CorvinexSpeechRecognition, writable: true, configurable: true, enumerable: false,
    });
  }
  Object.defineProperty(window, "__corvinexSpeech", {
    value: function (id, message) {
      var recogniser = listening.get(id);
      if (recogniser) deliver.call(recogniser, id, message || {});
    },
    writable: false, configurable: false, enumerable: false,
  });
  window.addEventListener("pagehide", function () {
    var all = [];
    listening.forEach(function (recogniser) { all.push(recogniser); });
    for (var i = 0; i < all.length; i++) all[i].abort();
  });
})();

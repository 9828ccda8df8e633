// Window chrome for the suite page: its header strip acts as the window's title bar (drag and double-click
// zoom through keyed relay loads), the window takes the page's background colour, and inbox changes wake the
// application's inbox poll.
(function () {
  "use strict";
  if (window.top !== window) return;
  var ORIGIN = "__APP_ORIGIN__";
  // The relay key lives only in this closure: never in a global, an attribute or storage.
  var KEY = "__NOTIFY_KEY__";

  // Built-ins taken before any page script runs: every step that sees the key goes through these, so a page
  // that later patches a method (URLSearchParams.prototype.append, the frame's contentWindow, even
  // Function.prototype.call) is never handed the key.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var Params = URLSearchParams;
  var appendParam = uncurry(URLSearchParams.prototype.append);
  var paramsText = uncurry(URLSearchParams.prototype.toString);
  var frameWindow = uncurry(Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, "contentWindow").get);
  var connected = uncurry(Object.getOwnPropertyDescriptor(Node.prototype, "isConnected").get);
  var createElement = uncurry(Document.prototype.createElement);
  var appendChild = uncurry(Node.prototype.appendChild);
  var CONTROLS = "a,button,input,textarea,select,label,summary,[role],[contenteditable],[tabindex]";
  var STRIP_HEIGHT = 28;

  function root() {
    return document.documentElement;
  }

  function hiddenFrame() {
    var frame = createElement(document, "iframe");
    frame.style.display = "none";
    frame.setAttribute("aria-hidden", "true");
    return frame;
  }

  // A frame of its own per relay kind, appended again whenever the page removed it.
  function attached(frame) {
    if (!connected(frame) && root()) appendChild(root(), frame);
    return frame;
  }

  // ---- Title-bar mark

  function fullscreen() {
    var element = root();
    if (element && element.hasAttribute("data-native-fullscreen")) {
      return element.getAttribute("data-native-fullscreen") === "true";
    }
    // Before the application has told the page, a window as large as the screen counts as full screen.
    return window.innerWidth >= screen.width && window.innerHeight >= screen.height;
  }

  function mark() {
    var element = root();
    if (element) element.setAttribute("data-titlebar", fullscreen() ? "fullscreen" : "overlay");
  }

  // ---- Gesture relays

  var gestureFrame = null;
  var gestureCount = 0;

  function send(what) {
    if (!gestureFrame) gestureFrame = hiddenFrame();
    attached(gestureFrame);
    gestureCount += 1;
    var params = new Params();
    appendParam(params, "k", KEY);
    appendParam(params, "n", "" + gestureCount);
    var target = "pintel-chrome://" + what + "?" + paramsText(params);
    // The URL with the key goes through the frame's own location (which no page can redefine), never through
    // an attribute of the DOM: a frame without a window gets no relay.
    var view = frameWindow(gestureFrame);
    if (view) view.location.replace(target);
  }

  var held = null;  // the press that started a window drag: {target, x, y}

  function onMouseDown(event) {
    // No other site can move or zoom the window.
    if (location.origin !== ORIGIN || event.button !== 0 || !(event.target instanceof Element)) return;
    // Full screen has no title bar; a zoom there would leave the window maximised when full screen ends.
    if (root().getAttribute("data-titlebar") === "fullscreen") return;
    var target = event.target;
    var strip = target.closest("[data-window-drag]");
    if (!strip) {
      // Pages without a strip, such as sign-in, drag from their top edge.
      if (!(event.clientY < STRIP_HEIGHT) || document.querySelector("[data-window-drag]")) return;
    }
    // Controls stay usable.
    var control = target.closest(CONTROLS);
    if (control && control !== strip && (!strip || strip.contains(control))) return;
    event.preventDefault();
    if (event.detail === 2) {
      send("zoom");
      return;
    }
    held = { target: target, x: event.clientX, y: event.clientY };
    send("drag");
  }

  // The native drag swallows the release that ends it, so the page would believe the button is still down.
  function release(x, y) {
    var press = held;
    held = null;
    var target = press.target.isConnected ? press.target : document;
    var init = {
      bubbles: true,
      cancelable: true,
      composed: true,
      view: window,
      clientX: x,
      clientY: y,
      button: 0,
      buttons: 0,
    };
    target.dispatchEvent(new PointerEvent("pointerup", Object.assign({ pointerId: 1, pointerType: "mouse", isPrimary: true }, init)));
    target.dispatchEvent(new MouseEvent("mouseup", init));
  }

  window.addEventListener("mousedown", onMouseDown, true);
  window.addEventListener("corvinex:window-drag-end", function () {
    if (held) release(held.x, held.y);
  });
  window.addEventListener(
    "mousemove",
    function (event) {
      if (held && (event.buttons & 1) === 0) release(event.clientX, event.clientY);
    },
    true
  );
  window.addEventListener("blur", function () {
    if (held) release(held.x, held.y);
  });
  window.addEventListener(
    "mouseup",
    function (event) {
      if (event.isTrusted) held = null;
    },
    true
  );

  // ---- Background report

  var reportTimer = null;
  var lastReported = null;
  var colorFrame = null;
  var canvas = null;

  function transparent(color) {
    if (!color || color === "transparent") return true;
    // rgba(r, g, b, 0), or a modern syntax ending in "/ 0".
    return /^rgba\(.*,\s*0(\.0*)?\)$/.test(color) || /\/\s*0(\.0*)?%?\s*\)$/.test(color);
  }

  // Any CSS colour as sRGB bytes: painted into one pixel and read back.
  function bytes(color) {
    if (!canvas) canvas = createElement(document, "canvas");
    canvas.width = 1;
    canvas.height = 1;
    var context = canvas.getContext("2d", { willReadFrequently: true });
    if (!context) return null;
    context.clearRect(0, 0, 1, 1);
    context.fillStyle = "#000";
    context.fillStyle = color;
    context.fillRect(0, 0, 1, 1);
    var pixel = context.getImageData(0, 0, 1, 1).data;
    return pixel[0] + "," + pixel[1] + "," + pixel[2];
  }

  function report() {
    reportTimer = null;
    var element = document.elementFromPoint(window.innerWidth / 2, 0);
    var color = null;
    for (; element; element = element.parentElement) {
      var background = getComputedStyle(element).backgroundColor;
      if (!transparent(background)) {
        color = background;
        break;
      }
    }
    if (!color) return;
    var text = bytes(color);
    if (!text || text === lastReported) return;
    lastReported = text;
    if (!colorFrame) colorFrame = hiddenFrame();
    attached(colorFrame).src = "pintel-chrome://bg?" + text;
  }

  function scheduleReport() {
    if (reportTimer !== null) clearTimeout(reportTimer);
    reportTimer = setTimeout(report, 150);
  }

  // ---- Inbox poke

  var inboxFrame = null;
  var inboxCount = 0;

  window.addEventListener("corvinex:inbox-changed", function () {
    inboxCount += 1;
    if (!inboxFrame) inboxFrame = hiddenFrame();
    attached(inboxFrame).src = "pintel-chrome://inbox?" + inboxCount;
  });

  // ---- Triggers

  mark();
  window.addEventListener("corvinex:native-fullscreen", mark);
  window.addEventListener("resize", function () {
    mark();
    scheduleReport();
  });
  window.addEventListener("load", scheduleReport);
  var dark = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  if (dark && dark.addEventListener) dark.addEventListener("change", scheduleReport);
  document.addEventListener("DOMContentLoaded", function () {
    scheduleReport();
    new MutationObserver(scheduleReport).observe(root(), {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ["class", "data-theme", "style"],
    });
  });
})();

// Web notifications for the suite page: the page's Notification and service-worker notifications become
// system notifications through keyed relay loads, and a click comes back to the page's own handlers.
(function () {
  "use strict";
  if (window.top !== window) return;
  var ORIGIN = "__APP_ORIGIN__";
  // The relay key lives only in this closure: never in a global, an attribute or storage.
  var KEY = "__NOTIFY_KEY__";
  // Another site (a chat link took the window there) gets neither the replaced interfaces nor the key.
  if (location.origin !== ORIGIN) return;

  // Built-ins taken before any page script can replace them; the steps that see the key call them directly,
  // so no method the page patches later (not even Function.prototype.call) is handed the key.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var Params = URLSearchParams;
  var appendParam = uncurry(URLSearchParams.prototype.append);
  var paramsText = uncurry(URLSearchParams.prototype.toString);
  var frameWindow = uncurry(Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, "contentWindow").get);
  var URLCtor = URL;
  var MapCtor = Map;
  var SetCtor = Set;
  var setTimer = setTimeout;
  var createElement = uncurry(Document.prototype.createElement);
  var appendChild = uncurry(Node.prototype.appendChild);
  var removeChild = uncurry(Node.prototype.removeChild);
  var report = typeof reportError === "function" ? reportError : function (e) { console.error(e); };

  var LIMIT = 50;
  var documentTag = Math.random().toString(36).slice(2, 10);
  var counter = 0;
  var live = new MapCtor();  // id -> the page's notification object
  var closedIds = new SetCtor();

  function remember(collection, id, value) {
    if (collection instanceof MapCtor) collection.set(id, value);
    else collection.add(id);
    while (collection.size > LIMIT) collection.delete(collection.keys().next().value);
  }

  function text(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  // Each relay gets a frame of its own: two loads on one frame within one task would lose the first.
  function relay(pairs) {
    var params = new Params();
    appendParam(params, "k", KEY);
    for (var i = 0; i < pairs.length; i++) appendParam(params, pairs[i][0], pairs[i][1]);
    var target = "pintel-chrome://notify?" + paramsText(params);
    var frame = createElement(document, "iframe");
    frame.style.display = "none";
    var root = document.documentElement;
    appendChild(root, frame);
    // The URL with the key goes through the frame's own location (which no page can redefine), never through
    // an attribute of the DOM: a frame without a window gets no relay.
    var view = frameWindow(frame);
    if (view) view.location.replace(target);
    setTimer(function () {
      if (frame.parentNode) removeChild(frame.parentNode, frame);
    }, 1000);
  }

  function send(title, options) {
    options = options || {};
    counter += 1;
    var id = documentTag + "-" + counter;
    var clickUrl = location.href;
    var data = options.data;
    if (data && data.url) {
      try {
        clickUrl = new URLCtor(String(data.url), location.href).href;
      } catch (e) {
        // An invalid address leaves the click on the page's own address.
      }
    }
    relay([
      ["t", text(title).slice(0, 200)],
      ["b", text(options.body).slice(0, 600)],
      ["g", text(options.tag).slice(0, 200)],
      ["u", clickUrl],
      ["i", id],
    ]);
    return id;
  }

  function fire(target, type) {
    var event = new Event(type, { cancelable: true });
    try {
      EventTarget.prototype.dispatchEvent.call(target, event);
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
    return event;
  }

  class CorvinexNotification extends EventTarget {
    #id;
    #closed = false;

    constructor(title, options) {
      if (arguments.length === 0) {
        throw new TypeError("Failed to construct 'Notification': 1 argument required.");
      }
      super();
      options = options || {};
      this.title = text(title);
      this.body = text(options.body);
      this.tag = text(options.tag);
      this.data = options.data === undefined ? null : options.data;
      this.icon = text(options.icon);
      this.silent = options.silent === undefined ? null : options.silent;
      this.requireInteraction = Boolean(options.requireInteraction);
      this.onclick = null;
      this.onshow = null;
      this.onclose = null;
      this.onerror = null;
      this.#id = send(title, options);
      remember(live, this.#id, this);
      var self = this;
      setTimer(function () {
        fire(self, "show");
      }, 0);
    }
    close() {
      if (this.#closed) return;
      this.#closed = true;
      // A click that reaches the page before the application handled the close must do nothing.
      if (live.get(this.#id) === this) {
        live.delete(this.#id);
        remember(closedIds, this.#id);
      }
      relay([["c", this.#id]]);
      fire(this, "close");
    }
    static get permission() {
      return "granted";
    }
    static get maxActions() {
      return 0;
    }
    static requestPermission(callback) {
      if (typeof callback === "function") callback("granted");
      return Promise.resolve("granted");
    }
  }

  Object.defineProperty(window, "Notification", {
    value: CorvinexNotification,
    writable: true,
    configurable: true,
  });

  function showNotification(title, options) {
    send(title, options);
    return Promise.resolve();
  }

  if (typeof ServiceWorkerRegistration !== "undefined" && ServiceWorkerRegistration.prototype) {
    ServiceWorkerRegistration.prototype.showNotification = showNotification;
  } else if (!navigator.serviceWorker) {
    var registration = {
      showNotification: showNotification,
      getNotifications: function () {
        return Promise.resolve([]);
      },
    };
    var container = {
      ready: Promise.resolve(registration),
      controller: null,
      register: function () {
        return Promise.reject(new DOMException("Service workers are not available in the app.", "NotSupportedError"));
      },
      getRegistration: function () {
        return Promise.resolve(undefined);
      },
      getRegistrations: function () {
        return Promise.resolve([]);
      },
      addEventListener: function () {},
      removeEventListener: function () {},
    };
    try {
      Object.defineProperty(navigator, "serviceWorker", { value: container, configurable: true });
    } catch (e) {
      // The page keeps what it has.
    }
  }

  function click(id, url) {
    if (id !== null && id !== undefined && closedIds.has(id)) {
      closedIds.delete(id);
      return;
    }
    if (id !== null && id !== undefined && live.has(id)) {
      var notification = live.get(id);
      live.delete(id);
      var event = fire(notification, "click");
      // Without its own address the click only brings the window forward, which the application has done.
      if (event.defaultPrevented || !notification.data || !notification.data.url) return;
    }
    if (location.href === url) return;
    try {
      var target = new URLCtor(url);
      var path = target.pathname + target.search + target.hash;
      // A path that begins with "//" names a host to the router: only a path that stays here is routed.
      if (target.origin === ORIGIN && new URLCtor(path, ORIGIN).origin === ORIGIN &&
          typeof window.__corvinexNavigate === "function" && window.__corvinexNavigate(path)) {
        return;
      }
    } catch (e) {
      // Not routable in place; an ordinary load follows.
    }
    location.assign(url);
  }

  Object.defineProperty(window, "__corvinexNotificationClick", { value: click, writable: false });
})();

// The shell command bridge. The shell injects this file into the top frame of
// its windows before any page script runs, calling it with the window label.
//
// Commands travel as POST requests to the shell's IPC scheme, so the engine
// itself tells the shell which origin sent them; nothing in a message body is
// trusted for that. Every call settles: the shell answers each request once.
(function (label) {
  "use strict";
  if (window.top !== window || window.__CORVANTA_SHELL__) return;

  const endpoint = "corvanta-ipc://localhost/";
  const handlers = new Map();
  const channels = new Map();
  let nextId = 1;

  async function invoke(command, args) {
    let response;
    try {
      response = await fetch(endpoint + encodeURIComponent(command), {
        method: "POST",
        // A simple content type keeps the request free of a CORS pre-flight.
        headers: { "Content-Type": "text/plain;charset=UTF-8" },
        body: JSON.stringify(args === undefined ? {} : args),
      });
    } catch (error) {
      throw `Could not reach the shell: ${error && error.message ? error.message : error}`;
    }
    const text = await response.text();
    let value = null;
    if (text !== "") {
      try {
        value = JSON.parse(text);
      } catch {
        throw `The shell sent an unreadable answer to ${command}`;
      }
    }
    if (response.ok) return value;
    throw typeof value === "string" ? value : JSON.stringify(value);
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      channels.set(this.id, { channel: this, fetching: false, again: false });
    }
    toJSON() {
      return { __corvantaChannel: this.id };
    }
  }

  // The shell only says that a channel has news; the page then fetches the
  // queued messages, one fetch at a time per channel, so they stay in order.
  async function drain(id) {
    const entry = channels.get(id);
    if (!entry) return;
    if (entry.fetching) {
      entry.again = true;
      return;
    }
    entry.fetching = true;
    try {
      do {
        entry.again = false;
        const batch = await invoke("plugin:__channel|fetch", { id });
        for (const message of batch.messages) {
          try {
            entry.channel.onmessage(message);
          } catch (error) {
            console.error("[corvanta-desktop] Channel callback failed", error);
          }
        }
        if (batch.closed) channels.delete(id);
      } while (entry.again && channels.has(id));
    } catch (error) {
      console.error("[corvanta-desktop] Channel fetch failed", error);
    } finally {
      entry.fetching = false;
    }
  }

  async function listen(event, handler) {
    const id = nextId++;
    handlers.set(id, handler);
    let eventId;
    try {
      eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return async () => {
      handlers.delete(id);
      await invoke("plugin:event|unlisten", { event, eventId });
    };
  }

  function deliver(handlerId, payload) {
    const handler = handlers.get(handlerId);
    if (handler) handler(payload);
  }

  const shell = Object.freeze({ label, invoke, listen, Channel });
  Object.defineProperty(window, "__CORVANTA_SHELL__", { value: shell, enumerable: false });
  // Entry points for the shell's own calls, out of sight of the public object.
  Object.defineProperty(window, "__CORVANTA_SHELL_EVENT__", { value: deliver });
  Object.defineProperty(window, "__CORVANTA_SHELL_NOTIFY__", { value: drain });

  // Window dragging. A press on an element marked as a drag region moves the
  // window, a double press toggles maximize; clickable elements keep their
  // presses, and so does anything inside the region that is not the region.
  const marker = "data-corvanta-drag-region";
  const clickableTags = new Set(["A", "BUTTON", "INPUT", "SELECT", "TEXTAREA", "LABEL", "SUMMARY"]);
  const clickableRoles = new Set(["button", "link", "menuitem", "tab", "checkbox", "radio", "switch", "option"]);

  function isClickable(element) {
    if (clickableTags.has(element.tagName) || element.isContentEditable) return true;
    const tabIndex = element.getAttribute("tabindex");
    if (tabIndex !== null && tabIndex !== "-1") return true;
    return clickableRoles.has(element.getAttribute("role"));
  }

  function startsDrag(target) {
    for (let element = target; element instanceof Element; element = element.parentElement) {
      const value = element.getAttribute(marker);
      if (value === null) {
        if (isClickable(element)) return false;
        continue;
      }
      if (value === "true" || value === "") return element === target;
      if (isClickable(element)) return false;
    }
    return false;
  }

  window.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0 || !startsDrag(event.target)) return;
      event.preventDefault();
      const command = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
      invoke(command, { label }).catch(() => {});
    },
    true,
  );
})

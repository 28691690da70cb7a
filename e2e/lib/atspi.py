#!/usr/bin/python3
"""The program's native user interface as an assistive technology sees it.

Run with Debian's own python3, which has the GObject bindings and the AT-SPI
typelib (python3-gi, gir1.2-atspi-2.0). The accessibility bus is the one in
AT_SPI_BUS_ADDRESS (the test's sandbox sets it). Every command answers one
line of JSON on standard output; a failure is a message on standard error and
exit status 1.

  atspi.py menus PID               the menu bar: [{name, items: [{role, name, keys}]}]
  atspi.py activate PID MENU ITEM  runs the "click" action of MENU > ITEM
  atspi.py windows PID             the program's windows: [{role, name, texts, buttons}]
  atspi.py press PID WINDOW BUTTON presses a push or toggle button of a window
  atspi.py text PID                the text the program's web content shows
"""

import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# Everything here waits for the program at most this long; the caller's own
# limits decide whether that counts as a failure.
PATIENCE_S = 15


def fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(1)


def retry(probe, what):
    deadline = time.monotonic() + PATIENCE_S
    last_error = None
    while True:
        try:
            found = probe()
            if found is not None:
                return found
        except GLib.Error as error:
            last_error = error
        if time.monotonic() > deadline:
            fail(f"no {what}" + (f" ({last_error})" if last_error else ""))
        time.sleep(0.2)


def children(node):
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            yield child


def descendants(node, depth=0):
    # Menus, dialogs and a web page are all shallow enough for this limit.
    if depth > 40:
        return
    for child in children(node):
        yield child
        yield from descendants(child, depth + 1)


def application(pid):
    def probe():
        desktop = Atspi.get_desktop(0)
        for app in children(desktop):
            if app.get_process_id() == pid:
                return app
        return None

    return retry(probe, f"accessible application with pid {pid}")


def role(node):
    return node.get_role_name()


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def menu_bar(pid):
    def probe():
        for node in descendants(application(pid)):
            if node.get_role() == Atspi.Role.MENU_BAR:
                return node
        return None

    return retry(probe, "menu bar")


def keys(node):
    action = node.get_action_iface()
    if action is None or action.get_n_actions() == 0:
        return None
    return action.get_key_binding(0)


def describe_menus(pid):
    menus = []
    for menu in children(menu_bar(pid)):
        items = [{"role": role(item), "name": item.get_name(), "keys": keys(item)} for item in children(menu)]
        menus.append({"name": menu.get_name(), "keys": keys(menu), "items": items})
    return menus


def do_click(node):
    action = node.get_action_iface()
    if action is None:
        fail(f"{role(node)} {node.get_name()!r} has no action")
    for index in range(action.get_n_actions()):
        if action.get_action_name(index) in ("click", "press", "activate"):
            action.do_action(index)
            return
    fail(f"{role(node)} {node.get_name()!r} cannot be clicked")


def activate(pid, menu_name, item_name):
    for menu in children(menu_bar(pid)):
        if menu.get_name() != menu_name:
            continue
        for item in children(menu):
            if item.get_name() == item_name:
                do_click(item)
                return {"activated": [menu_name, item_name]}
        fail(f"no item {item_name!r} in menu {menu_name!r}")
    fail(f"no menu {menu_name!r}")


def text_of(node):
    text = node.get_text_iface()
    if text is None:
        return None
    return text.get_text(0, text.get_character_count())


def describe_window(window):
    texts, buttons = [], []
    for node in descendants(window):
        if not showing(node):
            continue
        if node.get_role() in (Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON):
            buttons.append(node.get_name())
        elif node.get_role() == Atspi.Role.LABEL:
            value = text_of(node) or node.get_name()
            if value:
                texts.append(value)
    return {"role": role(window), "name": window.get_name(), "texts": texts, "buttons": buttons}


def windows(pid):
    return [describe_window(window) for window in children(application(pid)) if showing(window)]


def press(pid, window_name, button_name):
    for window in children(application(pid)):
        if window.get_name() != window_name:
            continue
        for node in descendants(window):
            if node.get_role() in (Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON) and node.get_name() == button_name:
                do_click(node)
                return {"pressed": [window_name, button_name]}
        fail(f"no button {button_name!r} in {window_name!r}")
    fail(f"no window {window_name!r}")


def web_text(pid):
    """The text of every showing node inside the program's web documents."""

    def probe():
        for node in descendants(application(pid)):
            if node.get_role() == Atspi.Role.DOCUMENT_WEB:
                parts = []
                for inner in descendants(node):
                    value = text_of(inner)
                    if value and value.strip():
                        parts.append(value.strip())
                return parts if parts else None
        return None

    return retry(probe, "web document with text")


def main(argv):
    if len(argv) < 3:
        fail(__doc__)
    command, pid = argv[1], int(argv[2])
    if command == "menus":
        result = describe_menus(pid)
    elif command == "activate" and len(argv) == 5:
        result = activate(pid, argv[3], argv[4])
    elif command == "windows":
        result = windows(pid)
    elif command == "press" and len(argv) == 5:
        result = press(pid, argv[3], argv[4])
    elif command == "text":
        result = web_text(pid)
    else:
        fail(__doc__)
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv)

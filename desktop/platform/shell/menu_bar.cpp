// The GTK menu bar each window gets from the program's description, and the
// standard items carried out on that window.

#include "menu_bar.hpp"

#include "base/log.hpp"
#include "ui_thread.hpp"
#include "window.hpp"

#include <format>
#include <memory>

namespace corvanta::shell {

std::string toolkit_mnemonic(std::string_view label) {
    std::string out;
    out.reserve(label.size() + 2);
    for (size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        if (c == '&' && i + 1 < label.size()) {
            out += label[i + 1] == '&' ? '&' : '_';
            if (label[i + 1] == '&') ++i;
        } else if (c == '_') {
            out += "__";
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

struct Shortcut {
    guint key;
    GdkModifierType modifiers;
};

// The editing shortcuts a Linux user expects.
std::optional<Shortcut> shortcut_of(StandardItem item) {
    switch (item) {
        case StandardItem::Undo: return Shortcut{GDK_KEY_z, GDK_CONTROL_MASK};
        case StandardItem::Redo: return Shortcut{GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)};
        case StandardItem::Cut: return Shortcut{GDK_KEY_x, GDK_CONTROL_MASK};
        case StandardItem::Copy: return Shortcut{GDK_KEY_c, GDK_CONTROL_MASK};
        case StandardItem::Paste: return Shortcut{GDK_KEY_v, GDK_CONTROL_MASK};
        case StandardItem::SelectAll: return Shortcut{GDK_KEY_a, GDK_CONTROL_MASK};
        default: return std::nullopt;
    }
}

// What one menu item widget carries: the item and where to report it. Owned
// by the item's signal closure, so it lives exactly as long as the widget.
struct Activation {
    std::shared_ptr<std::function<void(const MenuItem&)>> on_activate;
    MenuItem item;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    const auto* activation = static_cast<const Activation*>(data);
    (*activation->on_activate)(activation->item);
}

bool is_shortcut(const GdkEventKey* event) {
    const guint key = gdk_keyval_to_lower(event->keyval);
    const auto modifiers = GdkModifierType(event->state & gtk_accelerator_get_default_mod_mask());
    for (StandardItem item : {StandardItem::Undo, StandardItem::Redo, StandardItem::Cut, StandardItem::Copy,
                              StandardItem::Paste, StandardItem::SelectAll}) {
        const auto shortcut = shortcut_of(item);
        if (shortcut && shortcut->key == key && shortcut->modifiers == modifiers) return true;
    }
    return false;
}

// A window with a menu bar would hand the menu's shortcuts to the menu before
// the page ever saw them, and a page's own editor could not take Ctrl+Z. So
// these keys go to the web view first. The web view answers at once and
// later hands back the keys the page and the engine left alone (the engine
// has no key for undo and redo); handed back, they run the menu's item.
gboolean on_window_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
    if (!is_shortcut(event)) return FALSE;
    GtkWindow* window = GTK_WINDOW(widget);
    if (gtk_window_propagate_key_event(window, event)) return TRUE;
    gtk_window_activate_key(window, event);
    // Never on to the window's default handler: it would give the key to the
    // web view again, and the web view would hand it back again.
    return TRUE;
}

// Binds the menu bar's shortcuts in the window it is placed in.
void on_menu_bar_anchored(GtkWidget* menu_bar, GtkWidget*, gpointer accel_group) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(menu_bar);
    if (!GTK_IS_WINDOW(toplevel) || g_object_get_data(G_OBJECT(toplevel), "corvanta-menu-shortcuts")) return;
    g_object_set_data(G_OBJECT(toplevel), "corvanta-menu-shortcuts", accel_group);
    gtk_window_add_accel_group(GTK_WINDOW(toplevel), GTK_ACCEL_GROUP(accel_group));
    connect_signal(toplevel, "key-press-event", on_window_key_press, nullptr);
}

GtkWidget* create_item(const MenuItem& item, const std::shared_ptr<std::function<void(const MenuItem&)>>& on_activate,
                       GtkAccelGroup* accel_group) {
    if (item.kind == MenuItem::Kind::Separator) return gtk_separator_menu_item_new();
    GtkWidget* widget = gtk_menu_item_new_with_mnemonic(toolkit_mnemonic(item.label).c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind == MenuItem::Kind::Standard) {
        if (auto shortcut = shortcut_of(item.standard))
            gtk_widget_add_accelerator(widget, "activate", accel_group, shortcut->key, shortcut->modifiers,
                                       GTK_ACCEL_VISIBLE);
    }
    connect_signal(widget, "activate", on_item_activate, std::make_unique<Activation>(on_activate, item));
    return widget;
}

constexpr const char* kAboutDialogKey = "corvanta-about-dialog";

void show_about(Window& window, const AboutMetadata& about) {
    GtkWindow* parent = window.gtk_window();
    // One About box per window: a second pick brings the open one forward.
    if (auto* open = static_cast<GtkWindow*>(g_object_get_data(G_OBJECT(parent), kAboutDialogKey))) {
        gtk_window_present(open);
        return;
    }
    GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(gtk_about_dialog_new());
    gtk_about_dialog_set_program_name(dialog, about.name.c_str());
    gtk_about_dialog_set_version(dialog, about.version.c_str());
    if (!about.authors.empty()) {
        std::vector<const char*> authors;
        for (const std::string& author : about.authors) authors.push_back(author.c_str());
        authors.push_back(nullptr);
        gtk_about_dialog_set_authors(dialog, authors.data());
    }
    if (!about.copyright.empty()) gtk_about_dialog_set_copyright(dialog, about.copyright.c_str());
    // Without an icon of its own the window shows the default one, and so does the box.
    if (GdkPixbuf* icon = gtk_window_get_icon(parent)) gtk_about_dialog_set_logo(dialog, icon);

    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    g_object_set_data(G_OBJECT(parent), kAboutDialogKey, dialog);
    connect_signal(
        dialog, "response", +[](GtkDialog* self, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(self)); }, nullptr);
    // The parent outlives the box: the box is destroyed with it.
    connect_signal(
        dialog, "destroy",
        +[](GtkWidget*, gpointer owner) { g_object_set_data(G_OBJECT(owner), kAboutDialogKey, nullptr); }, parent);
    gtk_window_present(GTK_WINDOW(dialog));
}

const char* editing_command(StandardItem item) {
    switch (item) {
        case StandardItem::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
        case StandardItem::Redo: return WEBKIT_EDITING_COMMAND_REDO;
        case StandardItem::Cut: return WEBKIT_EDITING_COMMAND_CUT;
        case StandardItem::Copy: return WEBKIT_EDITING_COMMAND_COPY;
        case StandardItem::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
        case StandardItem::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
        default: return nullptr;
    }
}

}  // namespace

GtkWidget* create_menu_bar(const MenuBar& bar, std::function<void(const MenuItem&)> on_activate) {
    auto shared = std::make_shared<std::function<void(const MenuItem&)>>(std::move(on_activate));
    GtkWidget* menu_bar = gtk_menu_bar_new();
    GtkAccelGroup* accel_group = gtk_accel_group_new();
    g_object_set_data_full(G_OBJECT(menu_bar), "corvanta-accel-group", accel_group, g_object_unref);
    connect_signal(menu_bar, "hierarchy-changed", on_menu_bar_anchored, accel_group);
    for (const Submenu& submenu : bar.menus) {
        GtkWidget* top = gtk_menu_item_new_with_mnemonic(toolkit_mnemonic(submenu.label).c_str());
        gtk_widget_set_sensitive(top, submenu.enabled);
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
        for (const MenuItem& item : submenu.items)
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), create_item(item, shared, accel_group));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar), top);
    }
    return menu_bar;
}

void carry_out(Window& window, const MenuItem& item) {
    assert_ui_thread();
    if (item.kind != MenuItem::Kind::Standard) return;
    GtkWindow* gtk_window = window.gtk_window();
    switch (item.standard) {
        case StandardItem::Minimize: gtk_window_iconify(gtk_window); return;
        case StandardItem::Maximize:
            window.maximized() ? gtk_window_unmaximize(gtk_window) : gtk_window_maximize(gtk_window);
            return;
        case StandardItem::CloseWindow:
            // The title bar's close button takes this path too, so the exit hook runs.
            gtk_window_close(gtk_window);
            return;
        case StandardItem::About: show_about(window, item.about); return;
        default:
            // The focused frame gets the command: the boot page, or the server's interface inside it.
            webkit_web_view_execute_editing_command(window.webview(), editing_command(item.standard));
            return;
    }
}

}  // namespace corvanta::shell

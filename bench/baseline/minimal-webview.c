/*
 * The yardstick for the start-up, memory and size benchmarks: the least a
 * GTK 3 + WebKitGTK 4.1 program has to do to show the boot page. One window of
 * the same size as the shell's main window, one web view, and a private scheme
 * that serves the page's export straight from disk, so the page keeps its
 * absolute asset paths and loads exactly as it does in the shell. Everything
 * the shell adds on top (single instance, menus, command bridge, embedded
 * assets, server supervision) is what the benchmarks put a number on.
 *
 *   minimal-webview <export dir>
 *   minimal-webview <http://... address>
 *
 * Given an address, it shows that page instead: the yardstick for the shell
 * showing the server's dashboard in its frame.
 */
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

#define SCHEME "bench-app"

static char *export_dir;
static char *export_prefix; /* export_dir + "/" */

static const char *media_type(const char *path) {
  static const struct {
    const char *suffix, *type;
  } known[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},      {".json", "application/json"},
      {".txt", "text/plain"},        {".ico", "image/x-icon"},   {".woff2", "font/woff2"},
  };
  size_t length = strlen(path);
  for (size_t i = 0; i < G_N_ELEMENTS(known); i++) {
    size_t suffix = strlen(known[i].suffix);
    if (length >= suffix && strcmp(path + length - suffix, known[i].suffix) == 0) return known[i].type;
  }
  return "application/octet-stream";
}

/* "/" and unknown paths fall back to the boot document, as the shell's own
 * lookup does; ".." never leaves the export because GLib's canonical form of
 * the joined path is checked against the export root. */
static char *resolve(const char *request_path) {
  char *joined = g_build_filename(export_dir, request_path, NULL);
  char *path = g_canonicalize_filename(joined, NULL);
  g_free(joined);
  if (!g_str_has_prefix(path, export_prefix) || !g_file_test(path, G_FILE_TEST_IS_REGULAR)) {
    g_free(path);
    path = g_build_filename(export_dir, "index.html", NULL);
  }
  return path;
}

static void serve(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  char *path = resolve(webkit_uri_scheme_request_get_path(request));
  char *body = NULL;
  gsize size = 0;
  GError *error = NULL;
  if (!g_file_get_contents(path, &body, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(path);
    return;
  }
  GInputStream *stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, media_type(path));
  g_object_unref(stream);
  g_free(path);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    g_printerr("usage: %s <export dir | http://... address>\n", argv[0]);
    return 2;
  }
  const gboolean address = g_str_has_prefix(argv[1], "http://") || g_str_has_prefix(argv[1], "https://");
  export_dir = g_canonicalize_filename(argv[1], NULL);
  export_prefix = g_strconcat(export_dir, "/", NULL);

  WebKitWebContext *context = webkit_web_context_get_default();
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
  webkit_web_context_register_uri_scheme(context, SCHEME, serve, NULL, NULL);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Corvanta Desktop");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  /* The shell turns its system decorations off because the page draws its own
   * title bar; doing the same keeps both windows the same on screen. */
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget *view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address ? argv[1] : SCHEME "://localhost/");
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));

  gtk_main();
  g_free(export_prefix);
  g_free(export_dir);
  return 0;
}

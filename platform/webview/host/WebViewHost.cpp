// kavel-webview-host: shows the page in WebKitGTK, embedded into the parent's window over XEmbed.
//
//   kavel-webview-host --plug <X window id> [--reply-fd <n>]   embedded into that window (what the web view starts)
//   kavel-webview-host --window [url]                          a window of its own, for trying it by hand
//
// Commands arrive one per line on standard input: "navigate <url>" loads an address; "snapshot <id> <file>" writes
// the page's visible pixels as a PNG to <file> and answers "snapshot <id> ok <width> <height>" or
// "snapshot <id> failed" on the reply descriptor; "quit" ends. End of input (the parent closed the pipe or died)
// ends the program too. Nothing polls: the GTK main loop sleeps until X, WebKit or the pipe has something.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
WebKitWebView* view = nullptr;
int replyFd = -1;

void reply (const std::string& line)
{
    if (replyFd < 0)
        return;
    const auto text = line + "\n";
    size_t written = 0;
    while (written < text.size())
    {
        const auto n = ::write (replyFd, text.data() + written, text.size() - written);
        if (n > 0)
            written += static_cast<size_t> (n);
        else if (errno != EINTR)
            return;
    }
}

struct SnapshotRequest
{
    std::string id, file;
};

void onSnapshot (GObject* source, GAsyncResult* result, gpointer data)
{
    auto* request = static_cast<SnapshotRequest*> (data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish (WEBKIT_WEB_VIEW (source), result, &error);
    bool ok = false;
    int width = 0, height = 0;
    if (surface != nullptr)
    {
        width = cairo_image_surface_get_width (surface);
        height = cairo_image_surface_get_height (surface);
        ok = width > 0 && height > 0
             && cairo_surface_write_to_png (surface, request->file.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy (surface);
    }
    if (error != nullptr)
        g_error_free (error);
    reply ("snapshot " + request->id
           + (ok ? " ok " + std::to_string (width) + " " + std::to_string (height) : std::string (" failed")));
    delete request;
}

/** "<id> <file>": the file is the rest of the line, so it may hold spaces. */
void takeSnapshot (const std::string& arguments)
{
    const auto space = arguments.find (' ');
    if (space == std::string::npos || space == 0 || space + 1 >= arguments.size())
    {
        reply ("snapshot " + arguments.substr (0, space) + " failed");
        return;
    }
    auto* request = new SnapshotRequest{arguments.substr (0, space), arguments.substr (space + 1)};
    webkit_web_view_get_snapshot (view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                  onSnapshot, request);
}

gboolean onCommand (GIOChannel* channel, GIOCondition condition, gpointer)
{
    if ((condition & G_IO_IN) != 0)
    {
        gchar* line = nullptr;
        gsize length = 0;
        const auto status = g_io_channel_read_line (channel, &line, &length, nullptr, nullptr);
        if (status == G_IO_STATUS_NORMAL && line != nullptr)
        {
            std::string command (line, length);
            g_free (line);
            while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
                command.pop_back();

            static const std::string navigate = "navigate ", snapshot = "snapshot ";
            if (command.compare (0, navigate.size(), navigate) == 0)
                webkit_web_view_load_uri (view, command.c_str() + navigate.size());
            else if (command.compare (0, snapshot.size(), snapshot) == 0)
                takeSnapshot (command.substr (snapshot.size()));
            else if (command == "quit")
                gtk_main_quit();
            return TRUE;
        }
        g_free (line);
        if (status == G_IO_STATUS_AGAIN)
            return TRUE;
    }
    gtk_main_quit(); // end of input or a broken pipe: the parent is gone
    return FALSE;
}

// A page never opens windows of its own, and a crashed web process is reloaded rather than left blank.
GtkWidget* onCreate (WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr;
}

void onWebProcessTerminated (WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer)
{
    webkit_web_view_reload (v);
}

// Embedded, the page fills the embedder's window. The embedder sizes our window to its own, but a size change
// of ours that comes before it watches our window goes unseen, and the page would stay small; so whenever
// either window changes, ours is brought back to the embedder's size.
Window embedder = 0;

void fitToEmbedder (GtkWidget* top)
{
    auto* window = gtk_widget_get_window (top);
    if (window == nullptr || !GDK_IS_X11_WINDOW (window))
        return;
    auto* display = GDK_WINDOW_XDISPLAY (window);
    XWindowAttributes outer{}, ours{};
    gdk_x11_display_error_trap_push (gdk_window_get_display (window));
    const bool known = XGetWindowAttributes (display, embedder, &outer) != 0
                       && XGetWindowAttributes (display, GDK_WINDOW_XID (window), &ours) != 0;
    if (known && outer.width > 1 && outer.height > 1 && (ours.width != outer.width || ours.height != outer.height))
        XMoveResizeWindow (display, GDK_WINDOW_XID (window), 0, 0, static_cast<unsigned int> (outer.width),
                           static_cast<unsigned int> (outer.height));
    gdk_x11_display_error_trap_pop_ignored (gdk_window_get_display (window));
}

GdkFilterReturn onEmbedderEvent (GdkXEvent* xevent, GdkEvent*, gpointer top)
{
    if (static_cast<XEvent*> (xevent)->type == ConfigureNotify)
        fitToEmbedder (GTK_WIDGET (top));
    return GDK_FILTER_CONTINUE;
}

gboolean onConfigure (GtkWidget* top, GdkEvent*, gpointer)
{
    fitToEmbedder (top);
    return FALSE;
}

void watchEmbedder (GtkWidget* top)
{
    auto* display = gtk_widget_get_display (top);
    if (!GDK_IS_X11_DISPLAY (display))
        return;
    gdk_x11_display_error_trap_push (display);
    if (auto* outer = gdk_x11_window_foreign_new_for_display (display, embedder); outer != nullptr)
    {
        gdk_window_set_events (outer, static_cast<GdkEventMask> (gdk_window_get_events (outer) | GDK_STRUCTURE_MASK));
        gdk_window_add_filter (outer, onEmbedderEvent, top);
    }
    gdk_x11_display_error_trap_pop_ignored (display);
    g_signal_connect (top, "configure-event", G_CALLBACK (onConfigure), nullptr);
    g_signal_connect (top, "embedded", G_CALLBACK (fitToEmbedder), nullptr);
}
} // namespace

int main (int argc, char** argv)
{
    unsigned long plugInto = 0;
    const char* firstUrl = nullptr;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--plug") == 0 && i + 1 < argc)
            plugInto = std::strtoul (argv[++i], nullptr, 10);
        else if (std::strcmp (argv[i], "--reply-fd") == 0 && i + 1 < argc)
            replyFd = std::atoi (argv[++i]);
        else if (std::strcmp (argv[i], "--window") == 0)
            plugInto = 0;
        else
            firstUrl = argv[i];
    }

    if (replyFd >= 0)
        ::fcntl (replyFd, F_SETFD, FD_CLOEXEC); // WebKit's own processes need none of it
    std::signal (SIGPIPE, SIG_IGN);             // a parent gone mid-answer ends us through end of input instead

    gtk_init (&argc, &argv);
    // Classic scrollbars. WebKit's overlay ones fade in and out for seconds at the display's frame rate whenever
    // a scroll extent or position of the page changes, and without compositing every one of those frames sends
    // and draws the bounds of all the page's changes: a playing patch cost a third more while they faded.
    if (auto* gtkSettings = gtk_settings_get_default(); gtkSettings != nullptr)
        g_object_set (gtkSettings, "gtk-overlay-scrolling", FALSE, nullptr);
    // Embedded, our window lives inside the embedder's, which may be destroyed at any moment (a host removing
    // its editor tears down its own window first). Requests already on their way then name windows that are
    // gone, and GDK would end the program on that X error. A trap that is never popped takes every error.
    if (auto* display = gdk_display_get_default(); plugInto != 0 && display != nullptr && GDK_IS_X11_DISPLAY (display))
        gdk_x11_display_error_trap_push (display);

    GtkWidget* top =
        plugInto != 0 ? gtk_plug_new (static_cast<Window> (plugInto)) : gtk_window_new (GTK_WINDOW_TOPLEVEL);
    if (plugInto == 0)
        gtk_window_set_default_size (GTK_WINDOW (top), 1024, 700);
    g_signal_connect (top, "destroy", G_CALLBACK (gtk_main_quit), nullptr);

    view = WEBKIT_WEB_VIEW (webkit_web_view_new());
    auto* settings = webkit_web_view_get_settings (view);
    webkit_settings_set_enable_developer_extras (settings, FALSE);
    // Software drawing: works on every X server (Xvfb, remote displays) and costs nothing at rest.
    webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect (view, "create", G_CALLBACK (onCreate), nullptr);
    g_signal_connect (view, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), nullptr);

    gtk_container_add (GTK_CONTAINER (top), GTK_WIDGET (view));
    gtk_widget_show_all (top);
    if (plugInto != 0)
    {
        embedder = static_cast<Window> (plugInto);
        watchEmbedder (top);
        fitToEmbedder (top);
    }

    auto* input = g_io_channel_unix_new (0);
    g_io_channel_set_encoding (input, nullptr, nullptr);
    g_io_add_watch (input, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), onCommand, nullptr);

    if (firstUrl != nullptr)
        webkit_web_view_load_uri (view, firstUrl);

    gtk_main();
    g_io_channel_unref (input);
    return 0;
}

// kavel-webview-host: shows the page in WebKitGTK, embedded into the parent's window over XEmbed.
//
//   kavel-webview-host --plug <X window id> [--reply-fd <n>]   embedded into that window (what the web view starts)
//   kavel-webview-host --window [url]                          a window of its own, for trying it by hand
//
// Commands arrive one per line on standard input: "navigate <url>" loads an address; "snapshot <id> <file>" writes
// the page's visible pixels as a PNG to <file> and answers "snapshot <id> ok <width> <height>" or
// "snapshot <id> failed" on the reply descriptor; "quit" ends. End of input (the parent closed the pipe or died)
// ends the program too. Nothing polls: the GTK main loop sleeps until X, WebKit or the pipe has something.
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

    auto* input = g_io_channel_unix_new (0);
    g_io_channel_set_encoding (input, nullptr, nullptr);
    g_io_add_watch (input, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), onCommand, nullptr);

    if (firstUrl != nullptr)
        webkit_web_view_load_uri (view, firstUrl);

    gtk_main();
    g_io_channel_unref (input);
    return 0;
}

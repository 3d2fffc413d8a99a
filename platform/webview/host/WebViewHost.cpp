// kavel-webview-host: shows the page in WebKitGTK, embedded into the parent's window over XEmbed.
//
//   kavel-webview-host --plug <X window id>   embedded into that window (what the web view starts)
//   kavel-webview-host --window [url]          a window of its own, for trying it by hand
//
// Commands arrive one per line on standard input: "navigate <url>" loads an address, "quit" ends. End of input
// (the parent closed the pipe or died) ends the program too. Nothing polls: the GTK main loop sleeps until X,
// WebKit or the pipe has something.
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
WebKitWebView* view = nullptr;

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

            static const std::string navigate = "navigate ";
            if (command.compare (0, navigate.size(), navigate) == 0)
                webkit_web_view_load_uri (view, command.c_str() + navigate.size());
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
        else if (std::strcmp (argv[i], "--window") == 0)
            plugInto = 0;
        else
            firstUrl = argv[i];
    }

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

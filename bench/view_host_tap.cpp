// The page-at-rest benchmark's stand-in for the view program. The program starts it in place of
// kavel-webview-host (KAVEL_WEBVIEW_HOST); it starts the real one with the same arguments and passes every
// command on, so the program's window shows the page as it always does. On the way it writes each address it
// is asked to show to a file (the benchmark needs the page's address to reach its natives), and with
// KAVEL_BENCH_BLANK=1 it shows a blank page instead, the baseline in the same window.
//   KAVEL_BENCH_VIEW_HOST  the real view program
//   KAVEL_BENCH_URL_FILE   where the last address asked for is written
//   KAVEL_BENCH_BLANK      1: every "navigate" shows a blank page
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
const char* blankPage = "data:text/html,<!doctype html><title>blank</title><p>blank</p>";

bool writeAll (int fd, const std::string& text)
{
    size_t written = 0;
    while (written < text.size())
    {
        const auto n = ::write (fd, text.data() + written, text.size() - written);
        if (n > 0)
            written += static_cast<size_t> (n);
        else if (errno != EINTR)
            return false;
    }
    return true;
}

void noteAddress (const char* file, const std::string& url)
{
    if (file == nullptr || *file == 0)
        return;
    const auto temporary = std::string (file) + ".part";
    const int fd = ::open (temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool ok = writeAll (fd, url + "\n");
    ::close (fd);
    if (ok)
        ::rename (temporary.c_str(), file); // the reader never sees half an address
}
} // namespace

int main (int argc, char** argv)
{
    const char* real = std::getenv ("KAVEL_BENCH_VIEW_HOST");
    const char* urlFile = std::getenv ("KAVEL_BENCH_URL_FILE");
    const bool blank =
        std::getenv ("KAVEL_BENCH_BLANK") != nullptr && std::strcmp (std::getenv ("KAVEL_BENCH_BLANK"), "1") == 0;
    if (real == nullptr)
    {
        std::fprintf (stderr, "view_host_tap: KAVEL_BENCH_VIEW_HOST is not set\n");
        return 2;
    }
    std::signal (SIGPIPE, SIG_IGN);

    int commands[2];
    if (::pipe2 (commands, O_CLOEXEC) != 0)
        return 2;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init (&actions);
    ::posix_spawn_file_actions_adddup2 (&actions, commands[0], STDIN_FILENO);
    std::vector<char*> args{const_cast<char*> (real)};
    for (int i = 1; i < argc; ++i)
        args.push_back (argv[i]);
    args.push_back (nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawn (&child, real, &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy (&actions);
    ::close (commands[0]);
    if (spawned != 0)
        return 2;

    // Line by line from the program to the view program; end of input ends the view program too.
    std::string pending;
    char chunk[4096];
    for (;;)
    {
        const auto n = ::read (STDIN_FILENO, chunk, sizeof (chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append (chunk, static_cast<size_t> (n));
        for (auto newline = pending.find ('\n'); newline != std::string::npos; newline = pending.find ('\n'))
        {
            auto line = pending.substr (0, newline);
            pending.erase (0, newline + 1);
            static const std::string navigate = "navigate ";
            if (line.compare (0, navigate.size(), navigate) == 0)
            {
                noteAddress (urlFile, line.substr (navigate.size()));
                if (blank)
                    line = navigate + blankPage;
            }
            if (!writeAll (commands[1], line + "\n"))
                break;
        }
    }
    ::close (commands[1]);
    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED (status) ? WEXITSTATUS (status) : 1;
}

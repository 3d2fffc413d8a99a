/*
 * Copies the arguments and the merged environment into owned strings, points two null-terminated
 * arrays at them for posix_spawn or posix_spawnp, and leaves the wait for the child to a detached
 * thread.
 */
#include "ui_bridge/ProcessLauncher.h"

#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace tolva::kavel
{

bool startDetachedProcess (const juce::StringArray& argv, const juce::StringPairArray& extraEnvironment)
{
    if (argv.isEmpty() || argv[0].isEmpty())
        return false;

    std::vector<std::string> args, env;
    for (const auto& a : argv)
        args.push_back (a.toStdString());
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    {
        const auto entry = juce::String (juce::CharPointer_UTF8 (*e));
        // An inherited entry whose name is overridden is dropped here, so the child doesn't get
        // that name twice.
        if (!extraEnvironment.containsKey (entry.upToFirstOccurrenceOf ("=", false, false)))
            env.emplace_back (*e);
    }
    for (const auto& key : extraEnvironment.getAllKeys())
        env.push_back ((key + "=" + extraEnvironment[key]).toStdString());

    // Pointers are taken after both string vectors are complete; a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> argp, envp;
    for (auto& a : args)
        argp.push_back (a.data());
    argp.push_back (nullptr);
    for (auto& e : env)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    pid_t pid = 0;
    const int rc = argv[0].containsChar ('/')
                       ? ::posix_spawn (&pid, argp[0], nullptr, nullptr, argp.data(), envp.data())
                       : ::posix_spawnp (&pid, argp[0], nullptr, nullptr, argp.data(), envp.data());
    if (rc != 0)
        return false;
    std::thread ([pid] { ::waitpid (pid, nullptr, 0); }).detach();
    return true;
}

} // namespace tolva::kavel

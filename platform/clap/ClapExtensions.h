#pragma once

// The CLAP 1.1 extensions that the installed headers leave out: the tail and the host's posix file-descriptor
// support. Declared here from the CLAP 1.1 ABI (extension ids, function tables, flag values); the layout must match
// what hosts expect, so change nothing here without checking it against the CLAP 1.1 ABI.

#include <clap/plugin.h>

namespace tolva::kavel::clap_ext
{

// Plug-in side: the length of the tail in samples; INT32_MAX means infinite.
inline constexpr const char* tailId = "clap.tail";

struct PluginTail
{
    uint32_t (*get) (const clap_plugin_t* plugin);
};

struct HostTail
{
    void (*changed) (const clap_host_t* host);
};

// Host side: lets the plug-in hand file descriptors to the host's main-thread run loop.
inline constexpr const char* posixFdSupportId = "clap.posix-fd-support";

enum PosixFdFlags : uint32_t
{
    posixFdRead = 1u << 0,
    posixFdWrite = 1u << 1,
    posixFdError = 1u << 2,
};

struct PluginPosixFdSupport
{
    // [main-thread] the host saw one of the registered conditions on fd.
    void (*on_fd) (const clap_plugin_t* plugin, int fd, uint32_t flags);
};

struct HostPosixFdSupport
{
    bool (*register_fd) (const clap_host_t* host, int fd, uint32_t flags);
    bool (*modify_fd) (const clap_host_t* host, int fd, uint32_t flags);
    bool (*unregister_fd) (const clap_host_t* host, int fd);
};

} // namespace tolva::kavel::clap_ext

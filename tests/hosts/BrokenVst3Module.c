/* A VST3 module that fails while a host examines it: it crashes in its entry point, or with
   KAVEL_BROKEN_HANGS it never returns from it. */
#include <signal.h>
#include <unistd.h>

__attribute__ ((visibility ("default"))) int ModuleEntry (void* handle)
{
    (void) handle;
#ifdef KAVEL_BROKEN_HANGS
    for (;;)
        pause();
#else
    raise (SIGSEGV);
#endif
    return 1;
}

__attribute__ ((visibility ("default"))) int ModuleExit (void)
{
    return 1;
}

__attribute__ ((visibility ("default"))) void* GetPluginFactory (void)
{
    raise (SIGSEGV);
    return 0;
}

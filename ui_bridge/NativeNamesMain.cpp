// Build tool: writes the page's module of native call names, derived from the native function table.
// Usage: kavel-native-names <output file>
#include "ui_bridge/NativeFunctions.h"

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: kavel-native-names <output file>\n");
        return 2;
    }
    const juce::File out (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    out.getParentDirectory().createDirectory();
    if (!out.replaceWithText (tolva::kavel::nativeNamesModuleSource(), false, false, "\n"))
    {
        std::fprintf (stderr, "kavel-native-names: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

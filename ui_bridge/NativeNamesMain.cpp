// Build tool: writes the page's generated modules: the native call names, derived from the native
// function table, and beside them the module catalogue ("module-catalogue.js").
// Usage: kavel-native-names <output file>
#include "engine/ModuleCatalogue.h"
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
    const auto catalogue = out.getSiblingFile ("module-catalogue.js");
    if (!out.replaceWithText (tolva::kavel::nativeNamesModuleSource(), false, false, "\n")
        || !catalogue.replaceWithText (tolva::kavel::moduleCatalogueModuleSource(), false, false, "\n"))
    {
        std::fprintf (stderr, "kavel-native-names: cannot write beside %s\n", argv[1]);
        return 1;
    }
    return 0;
}

// The plug-in catalogue: what the page is shown, and how a patch's plug-in is found on this machine.
#include "HostingTestSupport.h"

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
// Builds a description by hand, so the catalogue can be filled without any such plug-in on disk.
// The identifier JUCE makes from it depends on format, name, file and uid, so entries that differ
// only in maker would share one id.
juce::PluginDescription described (const juce::String& name, const juce::String& maker, const juce::String& file,
                                   int uid)
{
    juce::PluginDescription d;
    d.name = name;
    d.manufacturerName = maker;
    d.fileOrIdentifier = file;
    d.pluginFormatName = "VST3";
    d.category = "Fx";
    // KnownPluginList::addType replaces an entry that has the same file and the same two uids, so
    // each test gives every entry its own file and uid.
    d.uniqueId = d.deprecatedUid = uid;
    d.numInputChannels = d.numOutputChannels = 2;
    return d;
}
} // namespace

TEST (PluginCatalogue, TheProgramsOwnPluginsAreRecognisedByNameMakerOrPath)
{
    // Each row isolates one rule. "Kavel" from another maker is not ours, so the name counts only
    // together with the maker. A file name counts alone and in any letter case, but only whole:
    // "Kavelish.vst3" does not match. The codes inside an identifier match only in their exact
    // case.
    struct Case
    {
        const char *name, *maker, *file;
        bool own;
    } cases[] = {
        {"kavel fx", "TOLVA AUDIO", "/x/Other.vst3", true}, {"KavelFX", "Tolva", "", true},
        {"Kavel", "Someone Else", "/x/Other.vst3", false},  {"Other", "Other", "/plugins/KAVEL.VST3", true},
        {"Other", "Other", "/plugins/Kavel FX.clap", true}, {"Other", "Other", "VST3-Other-Tlva-Kvel", true},
        {"Other", "Other", "VST3-Other-tlva-kvel", false},  {"Other", "Other", "/plugins/Kavelish.vst3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ (PluginHostManager::isOwnPlugin (c.name, c.maker, c.file), c.own) << c.name << " " << c.file;
}

TEST (PluginCatalogue, TheListIsSortedByNameAndLeavesOutOwnPlugins)
{
    // Five entries go in out of order and three come out. "kavel fx" drops out by name and maker,
    // "Echo" only because a folder in its path is "kavel.vst3".
    writeCatalogue ({described ("zeta", "A", "/p/zeta.vst3", 1), described ("Alpha", "B", "/p/alpha.vst3", 2),
                     described ("kavel fx", "TOLVA", "/p/fx.vst3", 3), described ("Echo", "C", "/p/kavel.vst3/x", 4),
                     described ("beta", "D", "/p/beta.vst3", 5)});
    PluginHostManager manager;
    const auto list = manager.getKnownPluginsJson();
    ASSERT_EQ (list.size(), 3);
    EXPECT_EQ (list[0]["name"].toString(), "Alpha");
    EXPECT_EQ (list[1]["name"].toString(), "beta");
    EXPECT_EQ (list[2]["name"].toString(), "zeta");
    const auto& first = list[0];
    EXPECT_EQ (first["manufacturer"].toString(), "B");
    EXPECT_EQ (first["format"].toString(), "VST3");
    EXPECT_EQ ((int) first["numOutputs"], 2);
    EXPECT_TRUE (manager.findDescription (first["id"].toString()).has_value());
    EXPECT_FALSE (manager.findDescription ("/p/kavel.vst3/x").has_value());
}

TEST (PluginCatalogue, APatchsPluginIsFoundByIdElseByNameAndMaker)
{
    // All three names are equal when case is ignored, so only id, maker or position in the list
    // can tell them apart.
    const auto one = described ("Shimmer", "Maker One", "/p/one.vst3", 11);
    const auto two = described ("Shimmer", "Maker Two", "/p/two.vst3", 12);
    const auto three = described ("SHIMMER", "Maker One", "/p/three.vst3", 13);
    writeCatalogue ({one, two, three});
    PluginHostManager manager;

    // The name given matches nothing, so only the id can have found this one. The second member of
    // the pair is true for a match by id and false for one by name.
    const auto byId = manager.findDescriptionForPatch (two.createIdentifierString(), "whatever", "");
    ASSERT_TRUE (byId.has_value());
    EXPECT_TRUE (byId->second);
    EXPECT_EQ (byId->first.fileOrIdentifier, "/p/two.vst3");

    // No maker given: the last description of that name, in any letter case.
    const auto anyMaker = manager.findDescriptionForPatch ("VST3-from-elsewhere", "shimmer", "");
    ASSERT_TRUE (anyMaker.has_value());
    EXPECT_FALSE (anyMaker->second);
    EXPECT_EQ (anyMaker->first.fileOrIdentifier, "/p/three.vst3");

    // The maker given wins over a later description of another maker.
    const auto maker = manager.findDescriptionForPatch ("VST3-from-elsewhere", "Shimmer", "maker two");
    ASSERT_TRUE (maker.has_value());
    EXPECT_EQ (maker->first.fileOrIdentifier, "/p/two.vst3");

    // An empty name must not act as a wildcard that picks some entry.
    EXPECT_FALSE (manager.findDescriptionForPatch ("nothing", "", "").has_value());
    EXPECT_FALSE (manager.findDescriptionForPatch ("nothing", "Kavel", "Tolva Audio").has_value());
}

TEST (PluginCatalogue, AMissingOrBrokenCatalogueFileGivesAnEmptyCatalogue)
{
    PluginHostManager::getKnownPluginsFile().deleteFile();
    EXPECT_EQ (PluginHostManager().getCatalogueSize(), 0);
    // The XML breaks off inside an attribute, so it cannot be parsed. It is written before the
    // manager below is made, which must come up empty rather than fail.
    PluginHostManager::getKnownPluginsFile().replaceWithText ("<KNOWNPLUGINS><PLUGIN name=");
    PluginHostManager manager;
    EXPECT_EQ (manager.getCatalogueSize(), 0);
    EXPECT_EQ (manager.getKnownPluginsJson().size(), 0);
}

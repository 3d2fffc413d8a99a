/*
 * Unpacks the page's positional arguments, hands them to the component's engine and completes the
 * call with the outcome. The handlers keep no state of their own. With too few arguments some
 * complete with a failure value without reaching the engine, while the learn, mapping and chord
 * calls still reach it with an empty value or a cancel. Two jobs outlast their handler: a scan
 * reports through page events after its call has completed, and a load completes only when the
 * engine replies.
 */
#include "ui_bridge/NativesPlugins.h"

#include "engine/PatchJson.h"
#include "ui_bridge/KavelMainComponent.h"
#include "ui_bridge/PageEvents.h"

namespace tolva::kavel::natives
{

using Main = KavelMainComponent;
using Done = const NativeCompletion&;

void getPluginList (Main& c, const NativeArgs&, Done done)
{
    done (c.engine->getHostManager().getKnownPluginsJson());
}

void scanPlugins (Main& c, const NativeArgs&, Done done)
{
    // Reports come later, on the message thread, and may outlive this component.
    juce::Component::SafePointer<Main> self (&c);
    c.engine->getHostManager().scanPluginsAsync (
        [self] (const juce::String& message, int count, bool finished)
        {
            // Null once the component is destroyed; reports arriving after that are dropped.
            if (self != nullptr)
                self->sendPageEvent ("pluginScanProgress",
                                     scanProgressPayload (message, count, finished, pageScanListInterval));
        },
        false);
    // Says only that the scan was requested; progress and the end arrive as page events.
    done (true);
}

void loadPlugin (Main& c, const NativeArgs& args, Done done)
{
    if (args.size() < 2)
    {
        done (false);
        return;
    }
    const auto state = args.size() >= 3 ? jsonText (args[2]) : juce::String();
    // The callback captures its own copy of the completion, since the parameter is only a
    // reference and the reply may come after this handler returns.
    c.engine->loadPluginForModuleAsync (jsonText (args[0]), jsonText (args[1]), state,
                                        [done] (juce::var reply) { done (reply); });
}

void openPluginEditor (Main& c, const NativeArgs& args, Done done)
{
    done (args.size() >= 1 ? c.engine->openPluginEditor (jsonText (args[0])) : juce::var (false));
}

void setPluginParam (Main& c, const NativeArgs& args, Done done)
{
    done (args.size() >= 3 && c.engine->setPluginParam (jsonText (args[0]), jsonInt (args[1]), jsonFloat (args[2])));
}

void setPluginMappedParams (Main& c, const NativeArgs& args, Done done)
{
    // The array test also guards the dereference below, as getArray() gives null for other types.
    // An empty array passes and reaches the engine as an empty list.
    if (args.size() < 2 || !args[1].isArray())
    {
        done (false);
        return;
    }
    std::vector<int> indices;
    for (const auto& v : *args[1].getArray())
    {
        // Entries past the eighth are dropped silently: a list of ten keeps positions 0 to 7.
        if (indices.size() == 8)
            break;
        indices.push_back (jsonInt (v));
    }
    done (c.engine->setPluginMappedParams (jsonText (args[0]), indices));
}

void setPluginParamLearnModule (Main& c, const NativeArgs& args, Done done)
{
    c.engine->setPluginParamLearnModule (args.size() >= 1 ? jsonText (args[0]) : juce::String());
    done (true);
}

void armMidiCcLearn (Main& c, const NativeArgs& args, Done done)
{
    // A lone argument counts as none, so it cancels learning.
    if (args.size() >= 2)
        c.engine->armMidiCcLearn (jsonText (args[0]), jsonText (args[1]));
    else
        c.engine->cancelMidiCcLearn();
    done (true);
}

void cancelMidiCcLearn (Main& c, const NativeArgs&, Done done)
{
    c.engine->cancelMidiCcLearn();
    done (true);
}

std::vector<MidiCcMapping> midiCcMappingsFromJson (const juce::var& list)
{
    std::vector<MidiCcMapping> mappings;
    if (const auto* entries = list.getArray())
        for (const auto& entry : *entries)
        {
            if (!entry.isObject())
                continue;
            MidiCcMapping m;
            m.cc = jsonInt (entry["cc"]);
            m.channel = jsonInt (entry["channel"]);
            m.moduleId = jsonText (entry["actId"]);
            m.paramId = jsonText (entry["paramId"]);
            // A bad entry is skipped on its own: with an empty paramId it is left out while its
            // neighbours stay, in page order.
            if (m.cc >= 0 && m.moduleId.isNotEmpty() && m.paramId.isNotEmpty())
                mappings.push_back (m);
        }
    return mappings;
}

void setMidiCcMappings (Main& c, const NativeArgs& args, Done done)
{
    // An absent argument becomes a void value, which parses to an empty list that the engine still
    // receives.
    c.engine->setMidiCcMappings (midiCcMappingsFromJson (args.size() >= 1 ? args[0] : juce::var()));
    done (true);
}

void getPluginState (Main& c, const NativeArgs& args, Done done)
{
    done (args.size() >= 1 ? c.engine->getPluginState (jsonText (args[0])) : juce::String());
}

void auditionPluginChord (Main& c, const NativeArgs& args, Done done)
{
    c.engine->auditionPluginChord (args.size() >= 1 ? jsonText (args[0]) : juce::String());
    done (true);
}

} // namespace tolva::kavel::natives

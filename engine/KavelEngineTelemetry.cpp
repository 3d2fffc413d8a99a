// What the page's meters and displays show, rebuilt about 20 times a second. Message thread.
#include "engine/KavelEngine.h"

#include "engine/PlainProcessor.h"
#include "harmony/LumoHarmonyNode.h"

namespace tolva::kavel
{

// Builds one fresh JSON object per call from the transport, the audio device, the graph's nodes
// and the modulation state. Nodes of the engine's own kind write themselves into shared sections,
// hosted plug-ins give their mapped values, and source states and offsets come from the last
// modulation tick. Per-module data is keyed by module id, and the collected groups are attached
// once the module loop is done.
static juce::var newObject()
{
    return juce::var (new juce::DynamicObject());
}

juce::var KavelEngine::getTelemetry()
{
    auto telemetry = newObject();
    // A plain pointer into the object that telemetry holds; it stays valid because telemetry lives
    // until the return.
    auto* t = telemetry.getDynamicObject();
    // Read directly, since updateModulation writes it on this same thread; the transport fields
    // are atomics.
    t->setProperty ("beatPhase", beatPhase);
    t->setProperty ("isPlaying", transport.playing.load());
    t->setProperty ("isRecording", recorder.isRecording());
    t->setProperty ("recElapsed", getRecordingElapsed());
    t->setProperty ("bpm", transport.bpm.load());

    if (hostedInPlugin)
    {
        // cpuLoad is used as a percentage already, unlike the device manager's figure below.
        t->setProperty ("cpu", juce::jlimit (0.0, 100.0, cpuLoad.load()));
        t->setProperty ("audioDevice", "DAW Host");
        t->setProperty ("sampleRate", sampleRate.load());
        t->setProperty ("bufferSize", (int) blockSize.load());
    }
    else
    {
        // JUCE reports a proportion here, so 0.37 is shown as 37.
        t->setProperty ("cpu", juce::jlimit (0.0, 100.0, deviceManager.getCpuUsage() * 100.0));
        // With no open device, the name, rate and buffer size are left out of the result.
        if (auto* device = deviceManager.getCurrentAudioDevice())
        {
            t->setProperty ("audioDevice", device->getName());
            t->setProperty ("sampleRate", device->getCurrentSampleRate());
            t->setProperty ("bufferSize", device->getCurrentBufferSizeSamples());
        }
    }

    // Filled by the nodes during the loop: each writes to the sections it has data for, under its
    // own id.
    TelemetrySections sections;
    auto mods = newObject(), offsets = newObject(), pluginValues = newObject();

    const auto& nodes = graphBuilder.getNodes();
    for (const auto& m : graphBuilder.getModules())
    {
        // A juce::Identifier may not be empty, so a module without an id is shown as "_". The
        // lookups below still use the real id.
        const juce::Identifier id (m.id.isNotEmpty() ? m.id : juce::String ("_"));
        // A module may have no node, or an empty entry; its source state and offsets are still
        // reported.
        if (const auto it = nodes.find (m.id); it != nodes.end() && it->second != nullptr)
        {
            // The cast tells the engine's own processors from hosted ones. A plug-in with no
            // mapped values returns void and gets no entry.
            if (auto* node = dynamic_cast<PlainProcessor*> (it->second->getProcessor()))
                node->writeTelemetry (sections, id);
            else if (auto values = hostedPlugins.mappedValuesJson (m); !values.isVoid())
                pluginValues.getDynamicObject()->setProperty (id, values);
        }
        // Looked up with find so that reading telemetry never creates a source state.
        if (const auto source = sourceStates.find (m.id); source != sourceStates.end())
        {
            const auto& state = source->second;
            auto entry = newObject();
            auto* e = entry.getDynamicObject();
            e->setProperty ("value", state.value);
            e->setProperty ("phase", state.phase);
            juce::Array<juce::var> trail, chaosTrail;
            for (size_t i = 0; i < state.trail.size(); ++i)
                trail.add (state.trail[i]);
            for (size_t i = 0; i < state.chaosTrail.size(); ++i)
            {
                // A new object for each point: a var shares its object, so reusing one would make
                // all points show the last position.
                auto point = newObject();
                point.getDynamicObject()->setProperty ("x", state.chaosTrail[i].x);
                point.getDynamicObject()->setProperty ("y", state.chaosTrail[i].y);
                chaosTrail.add (point);
            }
            e->setProperty ("trail", trail);
            e->setProperty ("chaosTrail", chaosTrail);
            mods.getDynamicObject()->setProperty (id, entry);
        }
        // Modules without modulation are absent from modOffsets, not listed with zeros.
        if (!m.modOffsets.empty())
        {
            auto moduleOffsets = newObject();
            for (const auto& [param, offset] : m.modOffsets)
                moduleOffsets.getDynamicObject()->setProperty (param, offset);
            offsets.getDynamicObject()->setProperty (id, moduleOffsets);
        }
    }

    t->setProperty ("waves", sections.waves.get());
    t->setProperty ("energies", sections.energies.get());
    t->setProperty ("masters", sections.masters.get());
    t->setProperty ("ducks", sections.ducks.get());
    t->setProperty ("pans", sections.pans.get());
    t->setProperty ("seqs", sections.seqs.get());
    t->setProperty ("mixers", sections.mixers.get());
    t->setProperty ("drums", sections.drums.get());
    // The harmony key exists only while there is a harmony node.
    if (auto* h = getHarmonyNode())
        t->setProperty ("harmony", h->getUiStateJson());
    t->setProperty ("decks", sections.decks.get());
    t->setProperty ("mods", mods);
    t->setProperty ("modOffsets", offsets);
    t->setProperty ("pluginValues", pluginValues);

    // Given the object itself, so it writes its keys straight into the result, after all the
    // others.
    hostedPlugins.writeMessages (*t);
    return telemetry;
}

} // namespace tolva::kavel

// What the page's meters and displays show, rebuilt about 20 times a second. Message thread.
#include "engine/KavelEngine.h"

#include "engine/KavelNodeBase.h"
#include "harmony/LumoHarmonyNode.h"
#include "modules/AnalogDrumsNode.h"
#include "modules/AudioDeckNode.h"
#include "modules/AudioIoNodes.h"
#include "modules/EffectSlotNode.h"
#include "modules/MidiArpeggiatorNode.h"
#include "modules/Sequencers.h"
#include "modules/StereoMixerNode.h"

namespace tolva::kavel
{

static juce::var newObject()
{
    return juce::var (new juce::DynamicObject());
}

juce::var KavelEngine::getTelemetry()
{
    auto telemetry = newObject();
    auto* t = telemetry.getDynamicObject();
    t->setProperty ("beatPhase", beatPhase);
    t->setProperty ("isPlaying", transport.playing.load());
    t->setProperty ("isRecording", recording.load());
    t->setProperty ("recElapsed", getRecordingElapsed());
    t->setProperty ("bpm", transport.bpm.load());

    if (hostedInPlugin)
    {
        t->setProperty ("cpu", juce::jlimit (0.0, 100.0, cpuLoad.load()));
        t->setProperty ("audioDevice", "DAW Host");
        t->setProperty ("sampleRate", sampleRate.load());
        t->setProperty ("bufferSize", (int) blockSize.load());
    }
    else
    {
        t->setProperty ("cpu", juce::jlimit (0.0, 100.0, deviceManager.getCpuUsage() * 100.0));
        if (auto* device = deviceManager.getCurrentAudioDevice())
        {
            t->setProperty ("audioDevice", device->getName());
            t->setProperty ("sampleRate", device->getCurrentSampleRate());
            t->setProperty ("bufferSize", device->getCurrentBufferSizeSamples());
        }
    }

    auto waves = newObject(), energies = newObject(), masters = newObject(), ducks = newObject(), pans = newObject(),
         seqs = newObject(), mixers = newObject(), drums = newObject(), decks = newObject(), mods = newObject(),
         offsets = newObject(), pluginValues = newObject();

    for (const auto& m : modules)
    {
        const juce::Identifier id (m.id.isNotEmpty() ? m.id : juce::String ("_"));
        if (const auto it = nodes.find (m.id); it != nodes.end() && it->second != nullptr)
        {
            auto* processor = it->second->getProcessor();
            if (auto* base = dynamic_cast<KavelNodeBase*> (processor))
            {
                float points[KavelNodeBase::scopePoints];
                base->copyScope (points);
                juce::Array<juce::var> wave;
                wave.ensureStorageAllocated (KavelNodeBase::scopePoints);
                for (float p : points)
                    wave.add (p);
                waves.getDynamicObject()->setProperty (id, wave);
                energies.getDynamicObject()->setProperty (id, base->getEnergy());
            }
            else if (m.type == "plugin" && !m.pluginMappedParams.empty() && processor != nullptr)
            {
                const auto& params = processor->getParameters();
                juce::Array<juce::var> values;
                for (const auto index : m.pluginMappedParams)
                {
                    auto entry = newObject();
                    auto* p = index >= 0 && index < params.size() ? params[index] : nullptr;
                    entry.getDynamicObject()->setProperty ("val", p != nullptr ? p->getValue() : 0.5f);
                    entry.getDynamicObject()->setProperty ("text",
                                                           p != nullptr ? p->getCurrentValueAsText() : juce::String());
                    values.add (entry);
                }
                pluginValues.getDynamicObject()->setProperty (id, values);
            }
            if (auto* step = dynamic_cast<StepSequencerNode*> (processor))
            {
                auto position = newObject();
                position.getDynamicObject()->setProperty ("step", step->currentStep.load());
                seqs.getDynamicObject()->setProperty (id, position);
            }
            else if (auto* euclid = dynamic_cast<EuclideanSequencerNode*> (processor))
            {
                juce::Array<juce::var> lanes;
                for (const auto& lane : euclid->laneCurrentStep)
                    lanes.add (lane.load());
                auto position = newObject();
                position.getDynamicObject()->setProperty ("lanes", lanes);
                seqs.getDynamicObject()->setProperty (id, position);
            }
            else if (auto* arp = dynamic_cast<MidiArpeggiatorNode*> (processor))
            {
                auto position = newObject();
                position.getDynamicObject()->setProperty ("note", arp->currentNote.load());
                position.getDynamicObject()->setProperty ("held", arp->heldCount.load());
                seqs.getDynamicObject()->setProperty (id, position);
            }
            if (auto* deck = dynamic_cast<AudioDeckNode*> (processor))
                decks.getDynamicObject()->setProperty (id, deck->getDeckUiState());
            if (auto* drum = dynamic_cast<AnalogDrumsNode*> (processor))
                drums.getDynamicObject()->setProperty (id, drum->getUiStateJson());
            if (auto* mixer = dynamic_cast<StereoMixerNode*> (processor))
            {
                juce::Array<juce::var> levels;
                for (const auto& level : mixer->channelLevel)
                    levels.add (level.load());
                mixers.getDynamicObject()->setProperty (id, levels);
            }
            if (auto* fx = dynamic_cast<EffectSlotNode*> (processor))
            {
                ducks.getDynamicObject()->setProperty (id, fx->duckMeter.load());
                pans.getDynamicObject()->setProperty (id, fx->panMeter.load());
            }
            if (auto* master = dynamic_cast<MasterOutputNode*> (processor))
            {
                auto meter = newObject();
                meter.getDynamicObject()->setProperty ("l", master->meterLeft.load());
                meter.getDynamicObject()->setProperty ("r", master->meterRight.load());
                masters.getDynamicObject()->setProperty (id, meter);
            }
        }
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
                auto point = newObject();
                point.getDynamicObject()->setProperty ("x", state.chaosTrail[i].x);
                point.getDynamicObject()->setProperty ("y", state.chaosTrail[i].y);
                chaosTrail.add (point);
            }
            e->setProperty ("trail", trail);
            e->setProperty ("chaosTrail", chaosTrail);
            mods.getDynamicObject()->setProperty (id, entry);
        }
        if (!m.modOffsets.empty())
        {
            auto moduleOffsets = newObject();
            for (const auto& [param, offset] : m.modOffsets)
                moduleOffsets.getDynamicObject()->setProperty (param, offset);
            offsets.getDynamicObject()->setProperty (id, moduleOffsets);
        }
    }

    t->setProperty ("waves", waves);
    t->setProperty ("energies", energies);
    t->setProperty ("masters", masters);
    t->setProperty ("ducks", ducks);
    t->setProperty ("pans", pans);
    t->setProperty ("seqs", seqs);
    t->setProperty ("mixers", mixers);
    t->setProperty ("drums", drums);
    if (auto* h = getHarmonyNode())
        t->setProperty ("harmony", h->getUiStateJson());
    t->setProperty ("decks", decks);
    t->setProperty ("mods", mods);
    t->setProperty ("modOffsets", offsets);
    t->setProperty ("pluginValues", pluginValues);

    auto messages = [] (const std::map<juce::String, juce::String>& texts)
    {
        auto o = newObject();
        for (const auto& [moduleId, text] : texts)
            o.getDynamicObject()->setProperty (moduleId, text);
        return o;
    };
    if (!pluginErrors.empty())
        t->setProperty ("pluginErrors", messages (pluginErrors));
    if (!pluginNotices.empty())
        t->setProperty ("pluginNotices", messages (pluginNotices));
    return telemetry;
}

} // namespace tolva::kavel

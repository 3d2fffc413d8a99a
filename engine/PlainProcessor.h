#pragma once
// The parts of juce::AudioProcessor that every Kavel node answers the same way: no editor, one
// unnamed program, no saved state of its own, no tail. Nodes derive from this and say only what
// differs (buses, name, MIDI, processing), and each writes its own telemetry entries.
//
// It is also every operation the engine addresses to a module's node. The engine knows nodes only
// through this class and the catalogue rows: each default answers as a node of another kind would
// (nothing done, false, an empty value), and the module classes override what they do.
//
// Threads: message thread unless a comment says otherwise.

#include "engine/ModuleDesc.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace tolva::kavel
{

/** The telemetry's per-module sections, each an object keyed by module id. Message thread. */
struct TelemetrySections
{
    juce::DynamicObject::Ptr waves = new juce::DynamicObject(), energies = new juce::DynamicObject(),
                             masters = new juce::DynamicObject(), ducks = new juce::DynamicObject(),
                             pans = new juce::DynamicObject(), seqs = new juce::DynamicObject(),
                             mixers = new juce::DynamicObject(), drums = new juce::DynamicObject(),
                             decks = new juce::DynamicObject();
};

class PlainProcessor : public juce::AudioProcessor
{
public:
    using juce::AudioProcessor::AudioProcessor;

    void releaseResources() override {}
    double getTailLengthSeconds() const override { return 0.0; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    /** Message thread: this node's entries under its module id (nothing by default). */
    virtual void writeTelemetry (TelemetrySections&, const juce::Identifier&) const {}

    //== The record ==================================================================
    /** Full update from the record, called by graph sync. */
    virtual void applyModuleDesc (const ModuleDesc&, bool /*forceMute*/) {}
    /** Light update for knob changes and modulation; nodes without one take the full update. */
    virtual void applyParams (const ModuleDesc& desc, bool forceMute) { applyModuleDesc (desc, forceMute); }
    /** After the full update: loads the files the record names that the node does not hold yet. */
    virtual void loadRecordFiles (const ModuleDesc&, juce::AudioFormatManager&) {}
    /** "setParam" moved a knob; a node whose record holds more than knobs (deck tracks) updates it too. */
    virtual void knobSet (ModuleDesc& /*record*/, const juce::String& /*paramId*/, float /*value*/) {}
    /** A morph batch moved a knob; only the live state follows, the record's other fields stay. */
    virtual void knobMorphed (const ModuleDesc& /*record*/, const juce::String& /*paramId*/, float /*value*/) {}

    //== Connections =================================================================
    /** Whether a note cable now ends at this module (a change may ask the node to let go). */
    virtual void setNoteDriven (bool) {}
    /** Which of the node's extra stereo outputs (bit n: the pair at channel 2n + 2) carry a cable. */
    virtual void setCabledOutputs (int) {}

    //== Sound and modulation ========================================================
    /** Any thread: whether the node's running program makes sound, beyond what its type says. */
    virtual bool isSoundGenerator() const { return false; }
    /** What a node that is a modulation source last published: a value and, for staged sources, the stage. */
    struct ModulationOutput
    {
        float value = 0.0f;
        std::optional<double> stage;
    };
    virtual ModulationOutput modulationOutput() const { return {}; }

    //== Triggers ====================================================================
    /** An envelope's trigger request (its own mode values). */
    virtual void triggerEnvelope (int /*mode*/) {}
    /** A drum pad (0..9) played from the page at the velocity. */
    virtual void requestPadTrigger (int /*pad*/, float /*velocity*/) {}

    //== Scripts =====================================================================
    /** Compiles a script and, if it compiles, runs it; the JSON answer of the compile, or void for a
        node that runs no scripts. */
    virtual juce::var compileAnswer (const juce::String&) { return {}; }

    //== Drum pad samples ============================================================
    virtual bool takesPadSamples() const { return false; }
    /** Takes ownership of the reader in every case. */
    virtual bool loadPadSample (int /*pad*/, juce::AudioFormatReader* reader, const juce::String& /*name*/)
    {
        delete reader;
        return false;
    }
    virtual void clearPadSample (int) {}
    virtual void removePadSampleSlot (int) {}

    //== Deck tracks =================================================================
    virtual void retriggerTrack (const juce::String&) {}
    virtual void scrubTrack (const juce::String&, float) {}
    virtual bool loadTrackFromPath (const juce::String&, const juce::File&, juce::AudioFormatManager&,
                                    const juce::String& /*reference*/)
    {
        return false;
    }
    virtual bool loadTrackFromMemory (const juce::String&, const juce::MemoryBlock&, const juce::String& /*fileName*/,
                                      juce::AudioFormatManager&)
    {
        return false;
    }
    virtual bool loadTrackFromBuffer (const juce::String&, const juce::AudioBuffer<float>&, double /*rate*/,
                                      const juce::String& /*trackName*/)
    {
        return false;
    }
};

} // namespace tolva::kavel

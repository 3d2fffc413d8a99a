// "Hosting Probe": a small VST3 of our own for the tests that host other makers' plug-ins. It plays a
// sine at its "Tone Pitch" (220 Hz x 4^value, so 440 Hz at 0.5), or at the last note it was sent, plus its
// input times twice its "Gain"; it has a MIDI controller placeholder and a bypass among its parameters, keeps
// its parameter values in its state, and has a deliberately tiny editor.
#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>

namespace
{

// Gives a host something predictable to load, play, save and reopen. Each processBlock call first
// reduces the incoming MIDI to one held note, then takes the frequency from that note or from the
// pitch parameter, and adds the sine to the scaled input. The note and the sine's phase carry over
// from block to block until prepareToPlay resets them. Saving and loading walk the parameter list
// and never touch the audio state, so a loaded value is heard when a later block reads it.
class ProbeEditor : public juce::AudioProcessorEditor
{
public:
    explicit ProbeEditor (juce::AudioProcessor& p) : juce::AudioProcessorEditor (p) { setSize (100, 300); }
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::darkslategrey); }
};

class HostingProbe : public juce::AudioProcessor
{
public:
    HostingProbe()
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        // addParameter hands ownership to the base class, so the member pointers are not deleted
        // here. The first string in each pair is also the attribute name in the saved state; after
        // a rename, values saved under the old name are no longer found.
        addParameter (gain = new juce::AudioParameterFloat ({"gain", 1}, "Gain", 0.0f, 1.0f, 0.5f));
        addParameter (level = new juce::AudioParameterFloat ({"level", 1}, "Tone Level", 0.0f, 1.0f, 0.5f));
        addParameter (pitch = new juce::AudioParameterFloat ({"pitch", 1}, "Tone Pitch", 0.0f, 1.0f, 0.5f));
        addParameter (new juce::AudioParameterFloat ({"cc1", 1}, "MIDI CC 1", 0.0f, 1.0f, 0.0f));
        addParameter (new juce::AudioParameterBool ({"bypass", 1}, "Bypass", false));
    }

    const juce::String getName() const override { return "Hosting Probe"; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}
    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override { return new ProbeEditor (*this); }

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        // Only the main output is checked; the input layout does not affect the answer.
        return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
    }

    void prepareToPlay (double sampleRate, int) override
    {
        rate = sampleRate;
        phase = 0.0;
        note = -1;
    }
    void releaseResources() override {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        // Events take effect before the first sample, whatever their position in the block, so the
        // last one decides. Only the release of the current note ends it: after 60 on, 64 on, 60
        // off, note 64 plays on.
        for (const auto meta : midi)
        {
            const auto m = meta.getMessage();
            if (m.isNoteOn())
                note = m.getNoteNumber();
            else if (m.isNoteOff() && m.getNoteNumber() == note)
                note = -1;
        }
        midi.clear();

        // Note 69 gives 440 Hz and note 81 gives 880 Hz. With no note held, a pitch value of 0
        // gives 220 Hz and 1 gives 880 Hz.
        const double hz =
            note >= 0 ? 440.0 * std::pow (2.0, (note - 69) / 12.0) : 220.0 * std::pow (4.0, (double) pitch->get());
        // At the default of 0.5 the input passes at its own level, and the tone below peaks at
        // 0.25.
        const float g = 2.0f * gain->get();
        const float l = 0.5f * level->get();
        const int n = buffer.getNumSamples();
        const int channels = buffer.getNumChannels();
        for (int i = 0; i < n; ++i)
        {
            const float tone = l * (float) std::sin (phase);
            // The phase moves once per sample, outside the channel loop, so the channels share one
            // tone. At 440 Hz and a rate of 48000 the step is about 0.0576 radians.
            phase += juce::MathConstants<double>::twoPi * hz / rate;
            if (phase > juce::MathConstants<double>::twoPi)
                phase -= juce::MathConstants<double>::twoPi;
            for (int ch = 0; ch < channels; ++ch)
                buffer.setSample (ch, i, buffer.getSample (ch, i) * g + tone);
        }
    }

    void getStateInformation (juce::MemoryBlock& data) override
    {
        juce::XmlElement xml ("PROBE");
        for (auto* p : getParameters())
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p))
                xml.setAttribute (withId->paramID, p->getValue());
        copyXmlToBinary (xml, data);
    }

    void setStateInformation (const void* data, int size) override
    {
        // Data that cannot be read back as XML gives a null pointer and changes nothing. A
        // parameter without an attribute keeps its present value.
        if (auto xml = getXmlFromBinary (data, size))
            for (auto* p : getParameters())
                if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p))
                    if (xml->hasAttribute (withId->paramID))
                        p->setValueNotifyingHost ((float) xml->getDoubleAttribute (withId->paramID));
    }

private:
    juce::AudioParameterFloat* gain = nullptr;
    juce::AudioParameterFloat* level = nullptr;
    juce::AudioParameterFloat* pitch = nullptr;
    double rate = 48000.0, phase = 0.0;
    // -1 means no note is held; 0 is a valid MIDI note, hence the test for note >= 0.
    int note = -1;
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new HostingProbe();
}

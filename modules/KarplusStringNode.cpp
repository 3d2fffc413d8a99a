#include "modules/KarplusStringNode.h"

#include "modules/OscillatorMath.h"

#include <cmath>

namespace tolva::kavel
{

using namespace oscmath;

namespace
{
constexpr int minNote = 24;  // about 32.7 Hz
constexpr int maxNote = 102; // about 2960 Hz
constexpr int delayMask = KarplusStringNode::delayLength - 1;
constexpr float silentAverage = 0.00015f; // mean magnitude per sample below which a string stops
constexpr float settleSeconds = 0.25f;    // no string stops before this, however quiet

int styleFromName (const juce::String& name)
{
    if (name == "harp")
        return KarplusStringNode::harpStyle;
    if (name == "koto")
        return KarplusStringNode::kotoStyle;
    if (name == "sitar")
        return KarplusStringNode::sitarStyle;
    return KarplusStringNode::defaultStyle;
}

// The pluck of each style: burst smoothing s and pick fraction q follow "pick"; c is the comb gain.
struct StyleRow
{
    float smoothingBase, smoothingScale;
    float pickBase, pickScale;
    float combGain;
};

constexpr StyleRow styleRows[] = {
    {0.14f, 0.42f, 0.12f, 0.36f, 0.42f}, // default
    {0.28f, 0.5f, 0.12f, 0.36f, 0.42f},  // harp
    {0.48f, 0.48f, 0.07f, 0.16f, 0.55f}, // koto
    {0.42f, 0.52f, 0.12f, 0.36f, 0.42f}, // sitar
};
} // namespace

// Everything the strings need that changes at most once per block.
struct KarplusStringNode::BlockSettings
{
    float loopGain = 0.98f;
    float loopCoefficient = 0.6f;
    float filterDelay = 0.0f; // samples the loop filter adds, taken out of the read delay
    float body = 0.0f;
    bool sitar = false;
    float buzzLevel = 0.0f;
    float ageStep = 0.0f;
};

KarplusStringNode::KarplusStringNode (TransportContext* ctx) : KavelNodeBase ("Karplus String", ctx, false)
{
    for (auto& s : strings)
        s.delayLine.assign ((size_t) delayLength, 0.0f);
    storeKnobDefaults (*this, knobTable);
}

void KarplusStringNode::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    for (auto& s : strings)
    {
        s.active = false;
        std::fill (s.delayLine.begin(), s.delayLine.end(), 0.0f);
        s.loopState = s.bodyLow = s.bodyBand = s.buzzLow = s.buzzBand = 0.0f;
    }
}

void KarplusStringNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    storeKnobs (*this, desc, knobTable);
    style.store (styleFromName (desc.synthMode));
}

int KarplusStringNode::pickString() const
{
    for (int i = 0; i < numStrings; ++i)
        if (!strings[(size_t) i].active)
            return i;

    // All ringing: the one plucked longest ago; on equal age the earlier.
    int oldest = 0;
    for (int i = 1; i < numStrings; ++i)
        if (strings[(size_t) i].age > strings[(size_t) oldest].age)
            oldest = i;
    return oldest;
}

void KarplusStringNode::pluck (int noteNumber, float velocity, int styleNow, float pick)
{
    const int n = juce::jlimit (minNote, maxNote, noteNumber + 12 * octaveShift.load());
    PluckString& s = strings[(size_t) pickString()];

    const double sr = sampleRate > 0.0 ? sampleRate : 48000.0;
    s.active = true;
    s.age = 0.0f;
    s.period = juce::jlimit (minPeriod, maxPeriod, sr / (440.0 * std::pow (2.0, (n - 69) / 12.0)));
    s.loopState = s.bodyLow = s.bodyBand = s.buzzLow = s.buzzBand = 0.0f;
    s.pan = juce::jlimit (-0.85f, 0.85f, (float) (n - 60) * 0.03f);

    const int length = juce::jlimit (16, 2044, (int) std::ceil (s.period) + 2);
    s.writeIndex = length;
    float* line = s.delayLine.data();
    std::fill (line, line + delayLength, 0.0f);

    // Smoothed noise burst, one period long.
    const StyleRow& row = styleRows[styleNow];
    const float smoothing = row.smoothingBase + row.smoothingScale * pick;
    const float level = 0.95f * velocity;
    float y = 0.0f;
    for (int k = 0; k < length; ++k)
    {
        const float u = random.nextFloat();
        y += (2.0f * u - 1.0f - y) * smoothing;
        line[k] = level * y;
    }

    // Pick position: a comb notch, run backwards so every term reads the unfiltered burst.
    const int offset = std::max (2, (int) ((row.pickBase + row.pickScale * pick) * (float) length));
    for (int l = length - 1; l >= offset; --l)
        line[l] -= row.combGain * line[l - offset];

    // No offset left in the loop.
    double sum = 0.0;
    for (int k = 0; k < length; ++k)
        sum += line[k];
    const float mean = (float) (sum / length);
    for (int k = 0; k < length; ++k)
        line[k] -= mean;
}

void KarplusStringNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    buffer.clear();

    const int n = buffer.getNumSamples();
    if (n < 1 || buffer.getNumChannels() < 2)
        return;

    const int styleNow = juce::jlimit (0, 3, style.load());
    const float pick = knob (pickKnob);

    // Only note-ons pluck; sample positions inside the block are not used.
    for (const auto meta : midi)
    {
        const auto m = meta.getMessage();
        if (m.isNoteOn())
            pluck (m.getNoteNumber(), (float) m.getVelocity() / 127.0f, styleNow, pick);
    }

    if (!muted.load())
    {
        const float damp = knob (dampKnob);
        BlockSettings s;
        s.loopGain = juce::jlimit (0.94f, 0.9965f, 0.945f + 0.05f * knob (decayKnob));
        s.loopCoefficient = juce::jlimit (0.18f, 0.94f, 0.6f * damp + (styleNow == defaultStyle ? 0.22f : 0.34f));
        s.filterDelay = (1.0f - s.loopCoefficient) / s.loopCoefficient;
        s.body = knob (bodyKnob);
        s.sitar = styleNow == sitarStyle;
        s.buzzLevel = 0.48f + 0.35f * damp;
        s.ageStep = (float) (1.0 / (sampleRate > 0.0 ? sampleRate : 48000.0));

        float* left = buffer.getWritePointer (0);
        float* right = buffer.getWritePointer (1);
        for (auto& string : strings)
            if (string.active)
                renderString (string, s, left, right, n);

        for (int i = 0; i < n; ++i)
        {
            left[i] = fastTanh (left[i]);
            right[i] = fastTanh (right[i]);
        }
    }

    applyOutputStage (buffer, true);
}

void KarplusStringNode::renderString (PluckString& st, const BlockSettings& s, float* left, float* right, int n)
{
    // Read delay W, clamped so the read never meets the write. With the write index whole, the read
    // position's fraction is the same for every sample: read at (write - ceil W) + (ceil W - W).
    const double delay = juce::jlimit (12.0, 2036.0, st.period - (double) s.filterDelay);
    const int whole = (int) std::ceil (delay);
    const float fraction = (float) ((double) whole - delay);

    const float gainL = 0.55f - 0.35f * st.pan;
    const float gainR = 0.55f + 0.35f * st.pan;
    float* line = st.delayLine.data();
    int w = st.writeIndex;
    float levelSum = 0.0f;

    for (int i = 0; i < n; ++i)
    {
        const int r = (w - whole) & delayMask;
        const float a = line[r];
        const float x = a + (line[(r + 1) & delayMask] - a) * fraction;

        st.loopState += (x - st.loopState) * s.loopCoefficient;
        line[w] = st.loopState * s.loopGain;
        w = (w + 1) & delayMask;

        st.bodyBand += (x - st.bodyLow - 0.72f * st.bodyBand) * 0.032f;
        st.bodyLow += 0.032f * st.bodyBand;
        const float body = st.bodyBand * s.body;

        float out;
        if (s.sitar)
        {
            // The bridge: a saturated copy of the string through a bright resonator.
            const float v = x + 1.35f * (fastTanh (1.6f * x) - x);
            st.buzzBand += (v - st.buzzLow - 0.55f * st.buzzBand) * 0.24f;
            st.buzzLow += 0.24f * st.buzzBand;
            out = s.buzzLevel * st.buzzBand + 0.78f * x + 0.65f * body;
        }
        else
        {
            out = x + 0.85f * body;
        }

        out *= 0.48f;
        left[i] += out * gainL;
        right[i] += out * gainR;
        levelSum += std::abs (out);
    }

    st.writeIndex = w;
    st.age += s.ageStep * (float) n;
    if (st.age > settleSeconds && levelSum / (float) n < silentAverage)
        st.active = false;
}

} // namespace tolva::kavel

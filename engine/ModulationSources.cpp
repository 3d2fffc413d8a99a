/*
 * Turns a modulator's stored knobs and the elapsed time into one output value per tick, choosing
 * the update by the catalogue's modulator kind. The lfo and chaos updates work on a copy of the
 * state and commit it whole if its numbers are finite, while macros and xypad map one knob
 * straight to the value. Chaos runs in a fixed order: mode change, kick, integration, axis choice,
 * smoothing, then depth and bias. Signals computed by graph nodes enter through publishNodeSignal
 * instead. The random generator is shared, so its draws are spent even when a tick is discarded.
 */
#include "engine/ModulationSources.h"

#include "engine/KavelNodeBase.h"

#include <cmath>

namespace tolva::kavel
{
namespace
{

// Knobs of each modulator kind, by the tables the catalogue lists.
constexpr const KnobSpec &lfoRate = lfoKnobTable[0], &lfoPhase = lfoKnobTable[1], &lfoSmooth = lfoKnobTable[2],
                         &lfoDepth = lfoKnobTable[3];
// These references pick table entries by position, so reordering a knob table in the header would
// silently attach the wrong knob to a name.
constexpr const KnobSpec &chaosRate = chaosKnobTable[0], &chaosAmount = chaosKnobTable[1],
                         &chaosDepth = chaosKnobTable[2], &chaosSmooth = chaosKnobTable[3],
                         &chaosBias = chaosKnobTable[4];
constexpr const KnobSpec& macroTension = macrosKnobTable[0];
constexpr const KnobSpec& padX = xyPadKnobTable[0];

// Chaos modes: starting state and the magnitude of x past which the system starts over. A mode
// that is not listed runs the pendulum's equations but starts (and restarts) from `otherMode`.
struct ChaosModeSpec
{
    const char* name;
    double x, y, z;
    double resetLimit; // 0: never reset
};

constexpr ChaosModeSpec chaosModes[] = {
    {"lorenz", 1.2, 0.8, 24.0, 90.0}, {"rossler", 1.5, 0.4, 0.2, 45.0},  {"pendulum", 0.8, 0.1, 0.0, 12.0},
    {"woggle", 1.0, 0.6, 22.0, 0.0},  {"sineerr", 1.0, 0.6, 22.0, 90.0},
};
constexpr ChaosModeSpec otherMode{"", 1.0, 0.6, 22.0, 12.0};

const ChaosModeSpec& chaosModeSpec (const juce::String& mode)
{
    for (const auto& spec : chaosModes)
        if (mode == spec.name)
            return spec;
    return otherMode;
}

constexpr double twoPi = juce::MathConstants<double>::twoPi;

/** v - floor(v), kept inside [0, 1) where rounding would give 1. */
double frac (double v)
{
    // A tiny negative such as -1e-20 has floor -1, and adding 1 rounds to exactly 1.0, hence the
    // test below. Ordinary negatives wrap upwards: -0.25 gives 0.75.
    const double r = v - std::floor (v);
    return r >= 1.0 ? 0.0 : r;
}

double knob (const ModuleDesc& desc, const KnobSpec& spec)
{
    // A modulator's own knobs are the stored values: modulation offsets do not apply to them.
    const auto it = desc.params.find (spec.id);
    return it != desc.params.end() ? (double) it->second : (double) spec.defaultValue;
}

bool allFinite (std::initializer_list<double> values)
{
    for (double v : values)
        if (!std::isfinite (v))
            return false;
    return true;
}

double bipolarDraw (juce::Random& random)
{
    // nextFloat excludes 1, so the result lies in -1 up to but not including 1.
    return 2.0 * (double) random.nextFloat() - 1.0;
}

double secondsPerBeat (double bpm)
{
    // Tempos under 40 count as 40: 120 bpm gives 0.5 s per beat, 20 bpm gives 1.5 s.
    return 60.0 / std::max (bpm, 40.0);
}

/** Cycles per second of an "lfo" or "chaos" rate knob. */
double rateHz (const ModuleDesc& desc, double rate, double bpm, double freeScale, double freeOffset)
{
    // The knob's converted rate acts as a cycle length in beats: 4 beats at 120 bpm last 2 s,
    // giving 0.5 Hz.
    if (desc.synced)
        return 1.0 / (rateFromKnob ((float) rate) * secondsPerBeat (bpm));
    // Squaring gives finer control at the slow end, and the offset keeps the cycle moving at knob
    // 0. An lfo rate of 0.52 gives 0.2704 * 5 + 0.06, about 1.41 Hz.
    return rate * rate * freeScale + freeOffset;
}

/** Commits a tick computed on a copy only when everything it would publish is finite. */
void commitIfFinite (ModSourceState& state, const ModSourceState& next)
{
    // The copy also carries the trails, the mode seen and the kick count, so a rejected tick
    // leaves a mode change or kick pending for the next one.
    if (allFinite ({next.value, next.smoothed, next.phase, next.heldValue, next.targetValue, next.x, next.y, next.z}))
        state = next;
}

//==============================================================================
struct ChaosOutputs
{
    double ox = 0.0, oy = 0.0, oz = 0.0;
};

void setChaosState (ModSourceState& s, const ChaosModeSpec& spec)
{
    // Phase and the smoothed signal are left alone, so the output glides from its last value to
    // the restarted system.
    s.x = spec.x;
    s.y = spec.y;
    s.z = spec.z;
}

void kickChaos (ModSourceState& s, const juce::String& mode, juce::Random& random)
{
    const double r = bipolarDraw (random); // drawn first whatever the mode
    if (mode == "lorenz")
    {
        // Reflecting x tends to throw the orbit to the other lobe: with r = 0.5, x = 6 becomes 4 -
        // 6 = -2.
        s.x = 8.0 * r - s.x;
        s.y += 8.0 * bipolarDraw (random);
    }
    else if (mode == "rossler")
    {
        s.x += 4.5 * r;
        s.y -= 3.5 * r;
        s.z += 2.5;
    }
    else if (mode == "pendulum")
    {
        s.x = 0.9 * r - s.x;
        s.y += 1.4 * bipolarDraw (random);
    }
    else if (mode == "woggle")
    {
        // These two fields are the mode's outputs and also the point its next random step walks
        // from.
        s.targetValue = (float) bipolarDraw (random);
        s.heldValue = (float) bipolarDraw (random);
    }
    else
    {
        // "sineerr" and unlisted modes land here. The phase jumps by a quarter to three quarters
        // of a cycle, so the kick is audible in the sine part as well.
        s.x += 9.0 * r;
        s.phase = frac (s.phase + 0.25 + 0.5 * (double) random.nextFloat());
    }
}

/** Four explicit Euler steps of the Lorenz system; every derivative uses the previous step. */
void stepLorenz (ModSourceState& s, double h, double rho)
{
    for (int i = 0; i < 4; ++i)
    {
        // All three derivatives are taken before any coordinate moves; updating x first would
        // change the system being integrated.
        const double dx = 10.0 * (s.y - s.x);
        const double dy = s.x * (rho - s.z) - s.y;
        const double dz = s.x * s.y - (8.0 / 3.0) * s.z;
        s.x += h * dx;
        s.y += h * dy;
        s.z += h * dz;
    }
}

void stepRossler (ModSourceState& s, double h, double kappa)
{
    for (int i = 0; i < 4; ++i)
    {
        const double dx = -s.y - s.z;
        const double dy = s.x + 0.2 * s.y;
        const double dz = 0.2 + s.z * (s.x - kappa);
        s.x += h * dx;
        s.y += h * dy;
        s.z += h * dz;
    }
}

/** Driven pendulum: the drive angle moves first, then x with the old y, then y. */
void stepPendulum (ModSourceState& s, double h, double drive)
{
    for (int i = 0; i < 4; ++i)
    {
        s.z += 1.2 * h;
        // The x - x³ part pulls towards x = 1 or x = -1 and the y term damps. The acceleration
        // must be taken before x moves.
        const double a = s.x - 0.25 * s.y - s.x * s.x * s.x + drive * std::cos (s.z);
        s.x += h * s.y;
        s.y += h * a;
    }
}

void stepWoggle (ModSourceState& s, double c, juce::Random& random)
{
    // A cycle has four steps: phase 0.6 gives step 2. A stepIndex of -1 matches none, which forces
    // a draw on the next tick.
    const int k = (int) std::floor (4.0 * s.phase);
    if (k == s.stepIndex)
        return; // outputs hold between steps

    s.stepIndex = k;
    const double old = s.targetValue;
    const double u1 = random.nextFloat();
    const double u2 = random.nextFloat();
    // More chaos means less memory and larger jumps: at c = 0 the old value is kept whole with a
    // spread of 0.28, at c = 1 only 0.15 of it remains with a spread of 1.73.
    const double w = 0.28 + 1.45 * c;
    double n = (1.0 - 0.85 * c) * old + (2.0 * u1 - 1.0) * w;
    // Overshoot is folded back rather than clipped, so the walk does not stick at the ends: 1.3
    // becomes 0.7.
    if (n > 1.0)
        n = 2.0 - n;
    if (n < -1.0)
        n = -2.0 - n;
    // At high chaos roughly a third of the steps leap near an extreme, with magnitude 0.85 to 1.
    // The extra draws happen only above the threshold.
    if (c > 0.65 && random.nextFloat() < 0.32f)
    {
        const double sign = random.nextBool() ? 1.0 : -1.0;
        n = sign * (0.85 + 0.15 * (double) random.nextFloat());
    }
    s.targetValue = (float) juce::jlimit (-1.0, 1.0, n);
    s.heldValue = (float) juce::jlimit (-1.0, 1.0, (1.0 - 0.8 * c) * s.heldValue + (2.0 * u2 - 1.0) * w);
    // The third output follows the size of the jump just made: moving from 0.2 to 0.6 gives 0.4 *
    // 1.25 = 0.5.
    s.z = juce::jlimit (-1.0, 1.0, ((double) s.targetValue - old) * 1.25);
}

ChaosOutputs sineErrOutputs (const ModSourceState& s, double c)
{
    // The Lorenz x and y, squashed to -1..1, bend the phase and level of a sine pair. At c = 0
    // their terms vanish, leaving tanh of a plain sine and cosine of the phase.
    const double a = std::tanh (s.x / 14.0), b = std::tanh (s.y / 18.0), phi = s.phase, g = 1.0 + 0.45 * c;
    ChaosOutputs o;
    o.ox = std::tanh (g
                      * ((1.0 - 0.28 * c) * std::sin (twoPi * (0.42 * c * a + phi)) + 0.58 * c * a
                         + 0.34 * c * std::sin (2.8 * b + 3.0 * twoPi * phi)));
    o.oy = std::tanh (g * ((1.0 - 0.28 * c) * std::cos (twoPi * (phi - 0.3 * c * b)) + 0.58 * c * b));
    o.oz = std::tanh (1.75 * o.ox * o.oy);
    return o;
}

/** Advances the mode's system by one tick and returns its three outputs. */
ChaosOutputs runChaosSystem (ModSourceState& s, const juce::String& mode, const ChaosModeSpec& spec, bool synced,
                             double dt, double f, double rate, double c, juce::Random& random)
{
    // Returning here keeps this mode away from the runaway test below, where its limit of 0 would
    // restart any non-zero x.
    if (mode == "woggle")
    {
        stepWoggle (s, c, random);
        return {s.targetValue, s.heldValue, s.z};
    }

    const bool lorenz = mode == "lorenz", rossler = mode == "rossler", sineErr = mode == "sineerr";
    // The tick is split into four substeps, hence the 0.25. The caps keep explicit Euler stable: a
    // long tick slows the system down instead of blowing it up. For "sineerr" the step speed
    // follows the rate knob even when synced; tempo reaches it through the phase.
    if (lorenz)
        stepLorenz (s, std::min (dt * (synced ? 0.95 * f + 0.45 : 2.15 * rate + 0.28) * 0.25, 0.012), 26.0 + 18.0 * c);
    else if (rossler)
        stepRossler (s, std::min (dt * (synced ? 3.8 * f + 1.4 : 6.4 * rate + 0.95) * 0.25, 0.035), 2.6 + 4.4 * c);
    else if (sineErr)
        stepLorenz (s, std::min (dt * (1.85 * rate + 0.45) * 0.25, 0.012), 28.0 + 14.0 * c);
    else
        stepPendulum (s, std::min (dt * (synced ? 3.4 * f + 1.2 : 5.2 * rate + 0.85) * 0.25, 0.03), 0.24 + 0.42 * c);

    // A state that ran away (or stopped being a number) starts over within this tick.
    if (!allFinite ({s.x, s.y, s.z}) || std::abs (s.x) > spec.resetLimit)
        setChaosState (s, spec);

    if (lorenz)
    {
        // This must match the rho given to stepLorenz, because z hovers near it and the offset
        // recentres the output around 0.
        const double rho = 26.0 + 18.0 * c;
        return {std::tanh (s.x / 13.0), std::tanh (s.y / 17.0), std::tanh ((s.z - rho + 2.5) / 11.5)};
    }
    if (rossler)
    {
        // The orbit widens as c raises kappa, so the divisors grow too and tanh does not flatten
        // the signal.
        const double m = 4.2 + 4.5 * c;
        return {std::tanh (s.x / m), std::tanh (s.y / m), std::tanh ((s.z - 2.2) / (3.0 + 4.0 * c))};
    }
    if (sineErr)
        return sineErrOutputs (s, c);
    // The third output uses x squared, so it reads the same on either side of 0; at x = 1 or -1 it
    // is tanh(1.15 * 0.22), about 0.25.
    return {std::tanh (0.85 * s.x), std::tanh (0.98 * s.y), std::tanh (1.15 * (s.x * s.x - 0.78))};
}

double chaosAxisSignal (const juce::String& axis, const ChaosOutputs& o)
{
    if (axis == "y")
        return o.oy;
    if (axis == "z")
        return o.oz;
    if (axis == "mix")
        return std::tanh (1.18 * (0.65 * o.ox + 0.55 * o.oy + 0.35 * o.oz));
    // An axis string that is not "y", "z" or "mix" reads x.
    return o.ox;
}

} // namespace

//==============================================================================
ModulatorKind modulatorKindOf (const juce::String& type)
{
    const auto* row = findModuleType (type);
    return row != nullptr ? row->modulator : ModulatorKind::none;
}

bool isModulationSourceType (const juce::String& type)
{
    return modulatorKindOf (type) != ModulatorKind::none;
}

bool appliesOwnDepth (const juce::String& type)
{
    return modulatorKindOf (type) == ModulatorKind::chaos;
}

void updateModSource (ModSourceState& state, const ModuleDesc& desc, double dt, double bpm, juce::Random& random)
{
    switch (modulatorKindOf (desc.type))
    {
    case ModulatorKind::lfo:
        updateLfo (state, desc, dt, bpm, random);
        break;
    case ModulatorKind::chaos:
        updateChaos (state, desc, dt, bpm, random);
        break;
    case ModulatorKind::macros:
        updateMacros (state, desc);
        break;
    case ModulatorKind::xypad:
        updateXyPad (state, desc);
        break;
    // Node-computed signals keep what publishNodeSignal last wrote.
    case ModulatorKind::none:
    case ModulatorKind::node:
        break;
    }
}

void updateLfo (ModSourceState& state, const ModuleDesc& desc, double dt, double bpm, juce::Random& random)
{
    const double rate = knob (desc, lfoRate), phaseKnob = knob (desc, lfoPhase), smooth = knob (desc, lfoSmooth),
                 depth = knob (desc, lfoDepth);
    // Tempo is checked only when synced, so a free-running lfo keeps going whatever the transport
    // reports.
    if (!allFinite ({dt, desc.synced ? bpm : 0.0, rate, phaseKnob, smooth, depth}))
        return;
    const double f = rateHz (desc, rate, bpm, 5.0, 0.06);

    ModSourceState next = state;
    next.phase = frac (next.phase + dt * f);
    // Stopping here also protects the float-to-int conversions below, which are undefined for a
    // non-finite value.
    if (!std::isfinite (next.phase))
        return;
    // The knob shifts the reading position without touching the stored phase, so turning it back
    // restores the original alignment.
    const double p = frac (phaseKnob + next.phase);

    const auto& shape = desc.lfoShape;
    double s;
    if (shape == "sin")
        s = std::sin (twoPi * p);
    else if (shape == "tri")
    {
        // The distance to the nearest whole number makes the triangle line up with the sine: p = 0
        // gives 0, 0.25 gives 1 and 0.75 gives -1.
        const double q = p - 0.25;
        s = 1.0 - 4.0 * std::abs (q - std::round (q));
    }
    else if (shape == "saw")
        s = 1.0 - 2.0 * p;
    else if (shape == "ramp")
        s = 2.0 * p - 1.0;
    else if (shape == "sqr")
        s = p < 0.5 ? 1.0 : -1.0;
    else if (shape == "sh")
    {
        // The step comes from the shifted position p, so turning the phase knob across a quarter
        // also draws a new value.
        const int k = (int) std::floor (4.0 * p);
        if (k != next.stepIndex)
        {
            next.stepIndex = k;
            next.heldValue = (float) bipolarDraw (random);
        }
        s = next.heldValue;
    }
    else // smooth random drift, two targets per cycle
    {
        const int k = (int) std::floor (2.0 * p);
        if (k != next.stepIndex)
        {
            next.stepIndex = k;
            next.targetValue = (float) bipolarDraw (random);
        }
        // The approach speeds up with the rate, and the cap at 1 prevents overshooting the target
        // on a long tick. At 1 Hz and dt = 0.02 it covers 3.7 * 0.02 = 7.4% of the gap.
        next.heldValue += (float) (((double) next.targetValue - next.heldValue) * std::min ((2.5 * f + 1.2) * dt, 1.0));
        s = next.heldValue;
    }

    if (!desc.bipolar)
        s = 0.5 * s + 0.5;

    // k is the share of the new signal taken per tick. Capping smooth at 0.94 keeps k at or above
    // about 0.135, so the output cannot freeze. The default 0.18 gives about 0.83.
    const double k = 1.0 - 0.92 * juce::jlimit (0.0, 0.94, smooth);
    next.smoothed = (float) ((1.0 - k) * next.smoothed + k * s);
    next.value = (float) juce::jlimit (-1.0, 1.0, depth * next.smoothed);
    next.trail.push (next.value, signalTrailLimit);
    commitIfFinite (state, next);
}

void updateChaos (ModSourceState& state, const ModuleDesc& desc, double dt, double bpm, juce::Random& random)
{
    const double rate = knob (desc, chaosRate), c = knob (desc, chaosAmount), depth = knob (desc, chaosDepth),
                 smooth = knob (desc, chaosSmooth), bias = knob (desc, chaosBias);
    if (!allFinite ({dt, desc.synced ? bpm : 0.0, rate, c, depth, smooth, bias}))
        return;
    const double f = rateHz (desc, rate, bpm, 4.8, 0.08);

    const juce::String mode = desc.chaosMode.isEmpty() ? juce::String ("lorenz") : desc.chaosMode;
    const juce::String axis = desc.chaosAxis.isEmpty() ? juce::String ("x") : desc.chaosAxis;
    const auto& spec = chaosModeSpec (mode);

    ModSourceState next = state;
    // modeSeen starts empty while mode cannot be empty here, so the first update sets up the
    // system as well.
    if (mode != next.modeSeen)
    {
        next.modeSeen = mode;
        next.chaosTrail.clear();
        setChaosState (next, spec);
        // "woggle" shares stepIndex with nothing else in a chaos module; forget the step so a
        // newly chosen "woggle" draws fresh outputs instead of showing the starting z.
        next.stepIndex = -1;
    }

    // Any difference counts as one kick, even if the count rose by several between ticks. It
    // follows the mode setup, so it acts on the new starting state, and a kick while frozen shows
    // once the system runs again.
    if (desc.chaosKick != next.lastKick)
    {
        next.lastKick = desc.chaosKick;
        kickChaos (next, mode, random);
    }

    if (!desc.frozen)
    {
        next.phase = frac (next.phase + dt * f);
        if (!std::isfinite (next.phase))
            return;

        const auto o = runChaosSystem (next, mode, spec, desc.synced, dt, f, rate, c, random);
        double s = chaosAxisSignal (axis, o);
        if (!desc.bipolar)
            s = 0.5 * s + 0.5;
        // The power curve makes high settings much slower: smooth 0.32 gives about 0.43 per tick,
        // while 0.96 would give under 0.001 and is raised to 0.035.
        const double k = juce::jlimit (0.035, 1.0, std::pow (1.0 - juce::jlimit (0.0, 0.96, smooth), 2.2));
        next.smoothed += (float) ((s - next.smoothed) * k);
        next.chaosTrail.push ({(float) o.ox, (float) o.oy}, chaosTrailLimit);
    }

    // Frozen too: the held smoothed value still takes depth and bias.
    next.value = (float) juce::jlimit (-1.0, 1.0, depth * next.smoothed + (bias - 0.5));
    // A frozen module still adds to its history, so the drawn trail runs flat instead of stopping.
    next.trail.push (next.value, chaosTrailLimit);
    commitIfFinite (state, next);
}

void updateMacros (ModSourceState& state, const ModuleDesc& desc)
{
    // The mapping reaches 0.9 either way and is 0 at tension 0.5; the default 0.36 gives -0.14 *
    // 1.8 = -0.252.
    const double tension = knob (desc, macroTension);
    if (std::isfinite (tension))
        state.value = (float) juce::jlimit (-1.0, 1.0, (tension - 0.5) * 1.8);
}

void updateXyPad (ModSourceState& state, const ModuleDesc& desc)
{
    // The pad's centre is neutral: x = 0.5 gives 0, while 0 and 1 give -1 and 1.
    const double x = knob (desc, padX);
    if (std::isfinite (x))
        state.value = (float) juce::jlimit (-1.0, 1.0, (x - 0.5) * 2.0);
}

void publishNodeSignal (ModSourceState& state, float value, std::optional<double> stage)
{
    if (!std::isfinite (value))
        return;
    state.value = value;
    // phase doubles as the stage number here. Without a finite stage the previous one stays, while
    // the value is still published.
    if (stage.has_value() && std::isfinite (*stage))
        state.phase = *stage;
    state.trail.push (value, signalTrailLimit);
}

} // namespace tolva::kavel

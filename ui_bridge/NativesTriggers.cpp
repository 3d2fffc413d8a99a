// The page playing and shaping the patch directly: module triggers, script compiles, the macro transition
// time and the master act fade. Message thread; each completes before it returns, and the triggers complete
// with true even when they had too few arguments to do anything.
#include "ui_bridge/MiscNatives.h"

#include "engine/PatchJson.h"
#include "ui_bridge/KavelMainComponent.h"

namespace tolva::kavel::natives
{

namespace
{
constexpr float maxTransitionMs = 3000.0f;
constexpr int oneShotGate = 2; // the ADSR's pending-trigger mode when the page names none

/** A double narrowed to float; NaN gives 0 so a clamp after it always lands in range. */
float finiteFloat (const juce::var& value)
{
    const double d = value;
    return std::isnan (d) ? 0.0f : (float) juce::jlimit (-1.0e30, 1.0e30, d);
}
} // namespace

void triggerTestGuitar (KavelMainComponent& c, const NativeArgs& args, Done done)
{
    if (args.size() >= 1)
        c.engine->triggerTestGuitar (jsonText (args[0]));
    done (true);
}

void triggerDrumPad (KavelMainComponent& c, const NativeArgs& args, Done done)
{
    if (args.size() >= 2)
        c.engine->triggerDrumPad (jsonText (args[0]), jsonInt (args[1]));
    done (true);
}

void triggerAdsr (KavelMainComponent& c, const NativeArgs& args, Done done)
{
    if (args.size() >= 1)
        c.engine->triggerAdsr (jsonText (args[0]), args.size() >= 2 ? jsonInt (args[1]) : oneShotGate);
    done (true);
}

void compileCustomDsp (KavelMainComponent& c, const NativeArgs& args, Done done)
{
    if (args.size() < 2)
    {
        done (juce::var());
        return;
    }
    // Errors travel inside the answer; the call itself never fails.
    done (c.engine->compileCustomDsp (jsonText (args[0]), jsonText (args[1])));
}

void setTransitionSpeed (KavelMainComponent& c, const NativeArgs& args, Done done)
{
    if (args.size() >= 1)
        c.engine->setTransitionMs (juce::jlimit (0.0f, maxTransitionMs, finiteFloat (args[0])));
    done (true);
}

void setMasterActFade (KavelMainComponent& c, const NativeArgs& args, Done done)
{
    if (args.size() >= 2)
        c.engine->setMasterActFade (finiteFloat (args[0]), finiteFloat (args[1]));
    done (true);
}

} // namespace tolva::kavel::natives

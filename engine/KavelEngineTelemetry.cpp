// What the page's meters and displays show. Message thread.
#include "engine/KavelEngine.h"

namespace tolva::kavel
{

juce::var KavelEngine::getTelemetry()
{
    auto* t = new juce::DynamicObject();
    t->setProperty ("cpu", cpuLoad.load());
    return juce::var (t);
}

} // namespace tolva::kavel

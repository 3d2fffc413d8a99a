/*
 * Builds the object that reports a scan's progress to the page.
 */
#include "ui_bridge/PageEvents.h"

#include "ui_bridge/JsonObject.h"

namespace tolva::kavel
{

juce::var scanProgressPayload (const juce::String& message, int count, bool done, int listInterval)
{
    auto payload = jsonObject ({{"status", message}, {"count", count}, {"done", done}});
    // Testing listInterval > 0 first keeps the modulo from dividing by zero; at 12, counts 12 and
    // 24 qualify.
    if (done || (count > 0 && listInterval > 0 && count % listInterval == 0))
        payload.getDynamicObject()->setProperty ("refreshList", true);
    return payload;
}

} // namespace tolva::kavel

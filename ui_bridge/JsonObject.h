#pragma once
// Builds the objects that natives and events hand to the page, property by property in the order given.

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <utility>

namespace tolva::kavel
{

inline juce::var jsonObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* object = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        object->setProperty (name, value);
    return juce::var (object);
}

} // namespace tolva::kavel

#pragma once
// Hashed lookups by module id, made once per sync. Building connections looks ids up for every cable
// and several times for every module; an ordered map compares whole ids at every level of its tree.

#include <juce_core/juce_core.h>

#include <unordered_map>
#include <vector>

namespace tolva::kavel
{

struct IdHash
{
    size_t operator() (const juce::String& id) const noexcept { return (size_t) id.hashCode64(); }
};

/** Id to pointer; the first value added for an id is the one kept. */
template <typename Value> class IdIndex
{
public:
    explicit IdIndex (size_t expected = 0) { map.reserve (expected); }

    void add (const juce::String& id, Value* value) { map.emplace (id, value); }

    Value* find (const juce::String& id) const
    {
        const auto it = map.find (id);
        return it != map.end() ? it->second : nullptr;
    }

private:
    std::unordered_map<juce::String, Value*, IdHash> map;
};

/** Id to every value added under it, in the order added. */
template <typename Value> class IdMultiIndex
{
public:
    explicit IdMultiIndex (size_t expected = 0) { map.reserve (expected); }

    void add (const juce::String& id, Value value) { map[id].push_back (std::move (value)); }

    const std::vector<Value>& find (const juce::String& id) const
    {
        static const std::vector<Value> none;
        const auto it = map.find (id);
        return it != map.end() ? it->second : none;
    }

private:
    std::unordered_map<juce::String, std::vector<Value>, IdHash> map;
};

} // namespace tolva::kavel

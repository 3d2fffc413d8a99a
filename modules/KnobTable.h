#pragma once
// Built-in modules: each module class opens with a table of its knobs (slot = position in the
// table, parameter id, default). Every knob is a 0..1 float stored in the base's knobTarget slot;
// the module maps it to its own units. The one table feeds the constructor defaults and
// applyModuleDesc, so the two can never disagree.

#include "engine/KavelNodeBase.h"
#include "engine/ModuleCatalogue.h"

#include <array>
#include <cstddef>

namespace tolva::kavel
{

/** Any thread before processing starts: every slot of the table at its default. */
template <std::size_t N> void storeKnobDefaults (KavelNodeBase& node, const std::array<KnobSpec, N>& table)
{
    static_assert (N <= (std::size_t) KavelNodeBase::numKnobs);
    for (std::size_t slot = 0; slot < N; ++slot)
        node.knobTarget[slot].store (table[slot].defaultValue);
}

/** Message thread: every slot of the table from the record, parameter plus modulation. */
template <std::size_t N>
void storeKnobs (KavelNodeBase& node, const ModuleDesc& desc, const std::array<KnobSpec, N>& table)
{
    static_assert (N <= (std::size_t) KavelNodeBase::numKnobs);
    for (std::size_t slot = 0; slot < N; ++slot)
        node.knobTarget[slot].store (desc.getParamValue (table[slot].id, table[slot].defaultValue));
}

} // namespace tolva::kavel

#pragma once
// What the plug-in editor shows: the web-view main component bound to the processor's engine.

#include "ui_bridge/KavelMainComponent.h"

namespace tolva::kavel
{
using EditorContent = KavelMainComponent;
} // namespace tolva::kavel

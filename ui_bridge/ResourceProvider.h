#pragma once
// Path rules of the resource provider (KavelMainComponent::serveResource).

#include <juce_core/juce_core.h>

#include <optional>

namespace tolva::kavel
{

/** The request path without query, fragment and leading "/", "index.html" for the root; nullopt for a path
    that could leave the UI folder (any "..", a leading "/" or "\", any ":", a segment that starts with "~"
    and names a home folder, an empty segment, a control character). */
std::optional<juce::String> resourcePathFromRequest (const juce::String& requestPath);

/** The page file the relative path names inside `uiFolder`: a regular file whose real location, links
    resolved, is inside the folder's real location; nullopt for anything else. */
std::optional<juce::File> pageFileInside (const juce::File& uiFolder, const juce::String& relativePath);

/** The MIME type of a page file by its ending, compared without regard to case. */
juce::String mimeTypeForPath (const juce::String& path);

} // namespace tolva::kavel

/*
 * Classifies a launch by its arguments and finds the patch file it names. Text is unquoted,
 * resolved and then checked on disk, so both lookups return either an existing file with a known
 * extension or an empty File.
 */
#include "app/CommandLine.h"

namespace tolva::kavel
{

bool isConsoleLaunch (const juce::StringArray& args)
{
    for (const auto& a : args)
        if (a == "--scan-plugin" || a == "--test-load" || a == "--audio-diag")
            return true;
    return false;
}

juce::File patchFileFromArgument (const juce::String& argument)
{
    auto text = argument.trim().unquoted().trim();
    if (text.isEmpty() || text.startsWithChar ('-'))
        return {};
    if (text.startsWithIgnoreCase ("file://"))
        text = juce::URL ("file://" + text.substring (7)).getLocalFile().getFullPathName();
    if (text.isEmpty())
        return {};
    // getChildFile returns an absolute path unchanged, so only relative names depend on the
    // working directory.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (text);
    const auto ext = file.getFileExtension().toLowerCase();
    if (file.existsAsFile() && (ext == ".kavel" || ext == ".kavelpack" || ext == ".act"))
        return file;
    return {};
}

juce::File patchFileFromCommandLine (const juce::String& commandLine)
{
    if (auto whole = patchFileFromArgument (commandLine); whole != juce::File())
        return whole;
    juce::StringArray tokens;
    tokens.addTokens (commandLine, " \n\r\t", "\"");
    for (const auto& token : tokens)
        if (auto file = patchFileFromArgument (token); file != juce::File())
            return file;
    return {};
}

} // namespace tolva::kavel

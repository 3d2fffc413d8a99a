#pragma once
// The native functions the page calls, as one table in registration order: name, argument rule, the value a
// call completes with when it cannot do its work, and the handler. Registration, the page's module of call
// names ("js/natives.js", written at build time by kavel-native-names) and the tests all read this table.
//
// Calling convention: arguments are read by position, an absent one takes the row's default, values convert
// by juce::var's own rules and are never rejected for their type; every call completes exactly once, with
// failures as values (false, void or an object with an error text), and never throws to the page.
// A row without a handler is not built yet and completes at once with its failure value.
// Threads: message thread; "later" rows complete afterwards, on the message thread too.

#include "platform/webview/WebView.h"

#include <juce_core/juce_core.h>

#include <span>

namespace tolva::kavel
{

class KavelMainComponent;

using NativeArgs = juce::Array<juce::var>;
using NativeCompletion = WebView::NativeFunctionCompletion;

struct NativeFunctionRow
{
    enum class Completes
    {
        now,
        later
    };
    using Handler = void (*) (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
    using Value = juce::var (*)();

    const char* name;
    const char* arguments; // as the page passes them, with defaults
    Completes completes;
    Value failureValue;
    Handler handler; // null: not built yet
};

/** Every native function, in registration order. */
std::span<const NativeFunctionRow> nativeFunctionTable();

/** The row of that name, or null. */
const NativeFunctionRow* findNativeFunction (const juce::String& name);

/** Message thread. Runs one native: exactly one completion, the failure value when the handler throws or is
    missing. */
void invokeNativeFunction (KavelMainComponent& component, const NativeFunctionRow& row, const NativeArgs& args,
                           NativeCompletion completion);

/** Adds every native of the table, in its order, each capturing only the component. */
WebView::Options withNativeFunctions (WebView::Options options, KavelMainComponent& component);

/** The page's module of call names, derived from the table. */
juce::String nativeNamesModuleSource();

/** Whether "openExternalUrl" may hand the text to the browser: http or https (lower case), and no white
    space, quote, backtick, dollar sign or control character anywhere. */
bool isOpenableExternalUrl (const juce::String& trimmedAddress);

} // namespace tolva::kavel

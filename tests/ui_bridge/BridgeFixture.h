#pragma once
// A main component without a display: a fake clock and a switch for "showing" drive the page's life, a
// temporary UI folder holds page files, natives are called through the table, and events are read from the
// web view's real event stream.
#include "engine/KavelEngine.h"
#include "ui_bridge/KavelMainComponent.h"
#include "ui_bridge/NativeFunctions.h"
#include "webview/WebViewTestHelpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace bridge_test
{
using namespace tolva::kavel;

/** Native arguments of mixed types, as the page passes them. */
inline NativeArgs argsOf (std::initializer_list<juce::var> values)
{
    NativeArgs args;
    for (const auto& v : values)
        args.add (v);
    return args;
}

struct Bridge
{
    explicit Bridge (bool isPlugin = false, bool isFx = false)
    {
        ::setenv ("KAVEL_WEBVIEW", "external", 1);
        uiFolder = juce::File::createTempFile ("ui");
        uiFolder.createDirectory();
        KavelMainComponent::Environment env;
        env.nowMs = [this] { return clock; };
        env.isShowing = [this] (const juce::Component&)
        {
            ++showingAsked;
            return showing;
        };
        env.uiFolder = [this] { return uiFolder; };
        component = std::make_unique<KavelMainComponent> (&engine, isPlugin, isFx, env);
        component->stopTimer(); // ticks come from the test
    }

    ~Bridge()
    {
        component.reset();
        uiFolder.deleteRecursively();
    }

    juce::var call (const juce::String& name, const NativeArgs& args = {})
    {
        const auto* row = findNativeFunction (name);
        EXPECT_NE (row, nullptr) << name;
        // Shared, so a completion that comes after a timed-out wait has somewhere to go.
        auto answer = std::make_shared<std::pair<juce::var, int>> ("<no completion>", 0);
        invokeNativeFunction (*component, *row, args,
                              [answer] (juce::var v)
                              {
                                  ++answer->second;
                                  answer->first = v;
                              });
        if (row->completes == NativeFunctionRow::Completes::later)
            webview_test::pumpUntil ([&] { return answer->second > 0; });
        EXPECT_EQ (answer->second, 1) << name;
        return answer->first;
    }

    void tickAt (double ms)
    {
        clock = ms;
        component->timerCallback();
    }

    std::optional<std::string> serve (const juce::String& path)
    {
        auto r = component->serveResource (path);
        if (!r)
            return std::nullopt;
        lastMime = r->mimeType;
        return std::string (reinterpret_cast<const char*> (r->data.data()), r->data.size());
    }

    /** The page stream of this component's view, opened like the page's script does. */
    std::unique_ptr<webview_test::StreamReader> openStream()
    {
        const auto root = component->webView->getResourceProviderRoot().toStdString();
        const int port = std::atoi (root.c_str() + 17);
        const auto base = root.substr (root.find ('/', 7));
        auto stream = std::make_unique<webview_test::StreamReader> (port, base + "__webview/events");
        stream->waitForStreamId();
        return stream;
    }

    KavelEngine engine{true, false};
    double clock = 1000.0;
    bool showing = true;
    int showingAsked = 0; // in a window each question is a round trip to the X server
    juce::File uiFolder;
    juce::String lastMime;
    std::unique_ptr<KavelMainComponent> component;
};

} // namespace bridge_test

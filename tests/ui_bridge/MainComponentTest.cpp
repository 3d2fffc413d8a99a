// The main component's page life: address, watchdog, splash, telemetry, events and the external patch.
#include "ui_bridge/BridgeFixture.h"

#include <cmath>

using namespace tolva::kavel;

using bridge_test::Bridge;

// Follows one plug-in page through three addresses: the first load, a reload after a start that
// never sent a heartbeat, and a reload of a page that had been heard. Only the last asks for
// recovery.
TEST (MainComponent, PageAddressNamesThemeAndEditionAndReloadsCarryOnlyRecover)
{
    Bridge fx (true, true);
    const auto root = fx.component->webView->getResourceProviderRoot();
    const auto first = fx.component->webView->getPageUrl();
    // Either theme passes because it depends on the machine running the test; the rest of the
    // address must match exactly, including the order of its parameters.
    EXPECT_TRUE (first == root + "?osTheme=light&isPlugin=1&isFx=1"
                 || first == root + "?osTheme=dark&isPlugin=1&isFx=1")
        << first;
    EXPECT_EQ (fx.component->getWidth(), 1320);

    // The clock starts at 1000, so this tick comes 6501 ms into the silence, just past the 6500 ms
    // limit.
    fx.tickAt (1000.0 + 6501.0);
    const auto reload = fx.component->webView->getPageUrl();
    EXPECT_TRUE (reload.startsWith (root + "?osTheme=")) << reload;
    EXPECT_FALSE (reload.contains ("isPlugin") || reload.contains ("isFx") || reload.contains ("recover")) << reload;

    // The heartbeat at 7501 makes the difference: the next silence, 6600 ms long, ends in a reload
    // that carries the recover flag, which the reload before any heartbeat did not.
    fx.call ("uiHeartbeat");
    fx.tickAt (1000.0 + 6501.0 + 6600.0);
    EXPECT_TRUE (fx.component->webView->getPageUrl().endsWith ("&recover=1"));
}

TEST (MainComponent, WatchdogReloadsNoOftenerThanEvery6500MsAndHeartbeatsEvery6sPreventIt)
{
    Bridge b;
    b.call ("uiReady");
    const double start = b.clock;
    std::vector<double> reloads;
    // Reloads are detected by watching this time change between ticks, so its value before the
    // loop must not count as one.
    double lastSeen = b.component->lastReloadMs;
    // Silent for 50 s, ticking every 16 ms (the pause between reloads grows while none brings a heartbeat).
    for (double t = start; t < start + 50000.0; t += 16.0)
    {
        b.tickAt (t);
        if (b.component->lastReloadMs != lastSeen)
            reloads.push_back (lastSeen = b.component->lastReloadMs);
    }
    // Must stop the test on failure, since front() on an empty vector is undefined.
    ASSERT_GE (reloads.size(), 3u);
    EXPECT_GT (reloads.front() - start, 6500.0);
    for (size_t i = 1; i < reloads.size(); ++i)
        EXPECT_GT (reloads[i] - reloads[i - 1], 6500.0);

    // A heartbeat every 6 s: no reload at all, and no tick asks whether the window shows.
    const double before = b.component->lastReloadMs;
    b.call ("uiHeartbeat");
    // An unchanged count after the loop shows that visibility is asked for only once the silence
    // has grown too long, not on each tick.
    const int asked = b.showingAsked;
    const double beatsFrom = b.clock;
    for (int tick = 1; tick <= 2500; ++tick) // 40 s
    {
        const double t = beatsFrom + 16.0 * tick;
        b.tickAt (t);
        // 375 ticks of 16 ms make 6000 ms. The beat follows the tick, so the longest silence a
        // tick sees is 6000 ms, 500 ms short of the limit.
        if (tick % 375 == 0) // every 6000 ms
            b.call ("uiHeartbeat");
    }
    EXPECT_EQ (b.component->lastReloadMs, before);
    EXPECT_EQ (b.showingAsked, asked);

    // Not showing (minimised): no reload however long the silence.
    b.showing = false;
    b.tickAt (b.clock + 60000.0);
    EXPECT_EQ (b.component->lastReloadMs, before);
}

// A page that never sends a heartbeat (its start failed) must not be reloaded every 6.5 s for ever.
TEST (MainComponent, WatchdogBacksOffWhileReloadsBringNoHeartbeatAndAHeartbeatRestoresIt)
{
    Bridge b;
    b.call ("uiReady");
    // Runs the clock forward by ms in 16 ms ticks and returns the time between successive reloads.
    // The first gap counts from the last reload before the call, so it can be longer than the
    // pause in force.
    const auto gapsOver = [&b] (double ms)
    {
        std::vector<double> gaps;
        double lastSeen = b.component->lastReloadMs;
        for (const double end = b.clock + ms; b.clock < end;)
        {
            b.tickAt (b.clock + 16.0);
            if (b.component->lastReloadMs != lastSeen)
            {
                gaps.push_back (b.component->lastReloadMs - lastSeen);
                lastSeen = b.component->lastReloadMs;
            }
        }
        return gaps;
    };
    const auto silent = gapsOver (10.0 * 60000.0);
    ASSERT_GE (silent.size(), 5u);
    // Reloads happen only on ticks, so a gap can come out up to one 16 ms tick shorter than the
    // one before although the pause did not shrink.
    for (size_t i = 1; i < silent.size(); ++i)
        EXPECT_GE (silent[i], silent[i - 1] - 16.0) << i;
    EXPECT_GT (silent[3], 2.0 * 6500.0);
    EXPECT_NEAR (silent.back(), 60000.0, 100.0); // the pause stops growing at a minute
    // A constant 6.5 s pause would give about 92 reloads in these ten minutes.
    EXPECT_LE (silent.size(), 16u);

    // Heard again, the page is watched as closely as before.
    b.call ("uiHeartbeat");
    // 8000 ms has room for exactly one pause of 6500 ms; had the pause stayed at a minute, there
    // would be no reload here.
    const auto after = gapsOver (8000.0);
    ASSERT_EQ (after.size(), 1u);
}

TEST (MainComponent, SplashEndsWithUiReadyOrAfter3500Ms)
{
    Bridge silent;
    // No uiReady is sent to this bridge, so only the time since the start at 1000 can end the
    // splash: 3400 ms is too early, 3501 ms is enough.
    silent.tickAt (1000.0 + 3400.0);
    EXPECT_FALSE (silent.component->splashDone);
    silent.tickAt (1000.0 + 3501.0);
    EXPECT_TRUE (silent.component->splashDone);

    Bridge ready;
    // No tick follows, so the call itself must end the splash and mark the page alive.
    ready.call ("uiReady");
    EXPECT_TRUE (ready.component->splashDone);
    EXPECT_TRUE (ready.component->pageAlive);
}

TEST (MainComponent, TelemetryGoesOutOnEveryThirdTickAndEventsOnlyWhileTheViewIsVisible)
{
    Bridge b;
    auto stream = b.openStream();
    for (int i = 1; i <= 9; ++i)
        b.tickAt (1000.0 + 16.0 * i);
    // Nine ticks give telemetry on the third, sixth and ninth. The exact count is checked further
    // down, after the hidden period.
    webview_test::pumpUntil ([&] { return stream->count ("\"eventId\":\"telemetry\"") >= 3; });

    b.component->webView->setVisible (false);
    // These 21 ticks would bring seven more telemetry events if the view were visible.
    for (int i = 10; i <= 30; ++i)
        b.tickAt (1000.0 + 16.0 * i);
    b.component->notifyHostPatchStateRestored();
    b.component->webView->setVisible (true);
    // Sent last as a marker: once it has arrived, anything queued during the hidden period would
    // have arrived too, so the counts below are not taken too early.
    b.component->notifyHostParamChanged ("volume", 0.25f);
    webview_test::pumpUntil ([&] { return stream->count ("hostParamChanged") >= 1; });

    // Hidden period's events are dropped, not delivered afterwards.
    EXPECT_EQ (stream->count ("\"eventId\":\"telemetry\""), 3u);
    EXPECT_EQ (stream->count ("hostPatchStateRestored"), 0u);
    EXPECT_NE (stream->text().find ("{\"paramId\":\"volume\",\"value\":0.25}"), std::string::npos) << stream->text();

    // The same notification now gets through, which shows that its absence above came from the
    // hidden view.
    b.component->notifyHostPatchStateRestored();
    webview_test::pumpUntil ([&] { return stream->count ("hostPatchStateRestored") >= 1; });
    EXPECT_NE (stream->text().find ("\"eventId\":\"hostPatchStateRestored\",\"payload\":true"), std::string::npos)
        << stream->text();
}

TEST (MainComponent, EngineHooksBecomePageEventsAndAreClearedWithTheComponent)
{
    Bridge b;
    auto stream = b.openStream();
    b.engine.onMidiNote ("synth", 60, true);
    b.engine.onMidiCcLearned ("synth", "cutoff", 74, 2);
    b.engine.onParamChangedExternally ("synth", "cutoff", 0.5f);
    b.engine.onPluginParamTouched ("host", 3, "Gain", 0.75f, "-3 dB");
    // Waits for the hook called last, so that the text copied next holds all four events.
    webview_test::pumpUntil ([&] { return stream->count ("pluginParamTouched") >= 1; });
    const auto text = stream->text();
    for (const char* payload :
         {"{\"actId\":\"synth\",\"note\":60,\"on\":true}",
          "{\"actId\":\"synth\",\"paramId\":\"cutoff\",\"cc\":74,\"channel\":2}",
          "{\"actId\":\"synth\",\"paramId\":\"cutoff\",\"value\":0.5}",
          "{\"moduleId\":\"host\",\"index\":3,\"name\":\"Gain\",\"value\":0.75,\"text\":\"-3 dB\"}"})
        EXPECT_NE (text.find (payload), std::string::npos) << payload;

    stream.reset();
    // The engine outlives the component here, so a hook left set could still be called after the
    // component is gone. onMasterAudio is checked as well, though the test never calls it.
    b.component.reset();
    EXPECT_FALSE (b.engine.onMidiNote || b.engine.onMidiCcLearned || b.engine.onParamChangedExternally
                  || b.engine.onPluginParamTouched || b.engine.onMasterAudio);
}

TEST (MainComponent, ExternalPatchIsAnnouncedOnceWhenThePageIsAliveAndShowing)
{
    Bridge b;
    auto stream = b.openStream();
    const auto dir = juce::File::createTempFile ("patches");
    dir.createDirectory();
    const auto first = dir.getChildFile ("one.kavel"), second = dir.getChildFile ("two.act");
    // The two files differ in content, so the text served at the end tells which of them it came
    // from.
    first.replaceWithText ("{\"modules\":[]}");
    second.replaceWithText ("{\"modules\":[1]}");

    // A missing file is refused outright and leaves nothing pending.
    EXPECT_FALSE (b.component->openExternalPatch (dir.getChildFile ("missing.kavel")));
    EXPECT_FALSE (b.component->pendingExternalPatch);

    b.showing = false;
    EXPECT_TRUE (b.component->openExternalPatch (first)); // before the page is alive: waits
    b.tickAt (1100.0);
    b.call ("uiHeartbeat");
    b.tickAt (1200.0); // alive, still not showing
    b.showing = true;
    // Each of these ten ticks finds the page alive and showing, yet only one may announce the
    // patch.
    for (int i = 0; i < 10; ++i)
        b.tickAt (1300.0 + i * 16.0);
    EXPECT_TRUE (b.component->openExternalPatch (second)); // alive and showing: at once
    b.tickAt (1500.0);
    webview_test::pumpUntil ([&] { return stream->count ("two.act") >= 1; });
    // The payload is the bare file name, without its folder. Waiting for two.act first gives a
    // repeated one.kavel time to show up.
    EXPECT_EQ (stream->count ("\"payload\":\"one.kavel\""), 1u);
    EXPECT_EQ (stream->count ("\"payload\":\"two.act\""), 1u);

    // Consumed once the page has the text; not again after it fetched the served-once file.
    EXPECT_EQ (b.call ("consumePendingExternalKavel"), juce::var ("two.act"));
    // Only the latest patch was held: one.kavel was never consumed, yet it does not come back
    // after two.act.
    EXPECT_TRUE (b.call ("consumePendingExternalKavel").isVoid());
    EXPECT_TRUE (b.component->openExternalPatch (first));
    // Fetching the text also uses up the pending name, so the consume call after it gets nothing.
    // A second fetch is empty.
    EXPECT_EQ (b.serve ("/__kavel/imported-act.json"), "{\"modules\":[]}");
    EXPECT_EQ (b.serve ("/__kavel/imported-act.json"), "");
    EXPECT_TRUE (b.call ("consumePendingExternalKavel").isVoid());
    dir.deleteRecursively();
}

// The VST3 module's entry point: JUCE's own factory, with every edit controller it makes wrapped so that
// taking the component state never asks the host to restart the component from inside that call.
//
// JUCE's controller calls the host's restartComponent (kParamValuesChanged) from within setComponentState.
// Ardour 7 loads a preset into a running instance while holding a lock that its restartComponent waits
// for, so the host hangs for ever. The wrapper hands the state to JUCE's controller with no component
// handler installed and answers kResultOk: the controller then holds the state, and the host reads the
// parameters back itself (as Ardour does), instead of being asked to while it is still setting them.
//
// JUCE's wrapper is compiled with its GetPluginFactory renamed to kavelJuceVst3Factory (see
// plugin/CMakeLists.txt); this file exports the real GetPluginFactory. Everything the host asks of a
// controller other than its IEditController methods goes straight to JUCE's object.

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/base/smartpointer.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <atomic>
#include <cstring>

extern "C" Steinberg::IPluginFactory* PLUGIN_API kavelJuceVst3Factory();

namespace
{

using namespace Steinberg;

bool sameIid (const void* a, const TUID b)
{
    return FUnknownPrivate::iidEqual (a, b);
}

/** Reference counting shared by the two wrappers (message thread or any host thread). */
class RefCounted
{
protected:
    virtual ~RefCounted() = default;
    uint32 addRefImpl() { return (uint32) ++refs; }
    uint32 releaseImpl()
    {
        const auto left = --refs;
        if (left == 0)
            delete this;
        return (uint32) left;
    }

private:
    std::atomic<int32> refs{1};
};

/** One of JUCE's edit controllers, seen by the host through this object. */
class StateSafeController final : public Vst::IEditController, private RefCounted
{
public:
    explicit StateSafeController (IPtr<Vst::IEditController> controller) : inner (std::move (controller)) {}

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (sameIid (iid, FUnknown_iid) || sameIid (iid, IPluginBase_iid) || sameIid (iid, Vst::IEditController_iid))
        {
            addRef();
            *obj = static_cast<Vst::IEditController*> (this);
            return kResultOk;
        }
        return inner->queryInterface (iid, obj);
    }
    uint32 PLUGIN_API addRef() override { return addRefImpl(); }
    uint32 PLUGIN_API release() override { return releaseImpl(); }

    tresult PLUGIN_API initialize (FUnknown* context) override { return inner->initialize (context); }
    tresult PLUGIN_API terminate() override { return inner->terminate(); }

    // Host's UI thread. No handler while JUCE takes the state, so JUCE's restart request goes nowhere.
    tresult PLUGIN_API setComponentState (IBStream* state) override
    {
        inner->setComponentHandler (nullptr);
        const auto result = inner->setComponentState (state);
        inner->setComponentHandler (handler);
        return result == kNotImplemented ? kResultOk : result;
    }
    tresult PLUGIN_API setState (IBStream* state) override { return inner->setState (state); }
    tresult PLUGIN_API getState (IBStream* state) override { return inner->getState (state); }
    int32 PLUGIN_API getParameterCount() override { return inner->getParameterCount(); }
    tresult PLUGIN_API getParameterInfo (int32 index, Vst::ParameterInfo& info) override
    {
        return inner->getParameterInfo (index, info);
    }
    tresult PLUGIN_API getParamStringByValue (Vst::ParamID id, Vst::ParamValue value, Vst::String128 text) override
    {
        return inner->getParamStringByValue (id, value, text);
    }
    tresult PLUGIN_API getParamValueByString (Vst::ParamID id, Vst::TChar* text, Vst::ParamValue& value) override
    {
        return inner->getParamValueByString (id, text, value);
    }
    Vst::ParamValue PLUGIN_API normalizedParamToPlain (Vst::ParamID id, Vst::ParamValue value) override
    {
        return inner->normalizedParamToPlain (id, value);
    }
    Vst::ParamValue PLUGIN_API plainParamToNormalized (Vst::ParamID id, Vst::ParamValue value) override
    {
        return inner->plainParamToNormalized (id, value);
    }
    Vst::ParamValue PLUGIN_API getParamNormalized (Vst::ParamID id) override { return inner->getParamNormalized (id); }
    tresult PLUGIN_API setParamNormalized (Vst::ParamID id, Vst::ParamValue value) override
    {
        return inner->setParamNormalized (id, value);
    }
    tresult PLUGIN_API setComponentHandler (Vst::IComponentHandler* newHandler) override
    {
        handler = newHandler;
        return inner->setComponentHandler (newHandler);
    }
    IPlugView* PLUGIN_API createView (FIDString name) override { return inner->createView (name); }

private:
    IPtr<Vst::IEditController> inner;
    IPtr<Vst::IComponentHandler> handler;
};

/** JUCE's factory, unchanged but for the controllers it makes. */
class Factory final : public IPluginFactory3, private RefCounted
{
public:
    explicit Factory (IPluginFactory* juceFactory) : inner (owned (juceFactory))
    {
        IPluginFactory2* second = nullptr;
        IPluginFactory3* third = nullptr;
        if (inner->queryInterface (IPluginFactory2_iid, (void**) &second) == kResultOk)
            inner2 = owned (second);
        if (inner->queryInterface (IPluginFactory3_iid, (void**) &third) == kResultOk)
            inner3 = owned (third);
    }

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        const bool ours = sameIid (iid, FUnknown_iid) || sameIid (iid, IPluginFactory_iid)
                          || (inner2 != nullptr && sameIid (iid, IPluginFactory2_iid))
                          || (inner3 != nullptr && sameIid (iid, IPluginFactory3_iid));
        if (!ours)
        {
            *obj = nullptr;
            return kNoInterface;
        }
        addRef();
        *obj = static_cast<IPluginFactory3*> (this);
        return kResultOk;
    }
    uint32 PLUGIN_API addRef() override { return addRefImpl(); }
    uint32 PLUGIN_API release() override { return releaseImpl(); }

    tresult PLUGIN_API getFactoryInfo (PFactoryInfo* info) override { return inner->getFactoryInfo (info); }
    int32 PLUGIN_API countClasses() override { return inner->countClasses(); }
    tresult PLUGIN_API getClassInfo (int32 index, PClassInfo* info) override
    {
        return inner->getClassInfo (index, info);
    }
    tresult PLUGIN_API getClassInfo2 (int32 index, PClassInfo2* info) override
    {
        return inner2 != nullptr ? inner2->getClassInfo2 (index, info) : kNotImplemented;
    }
    tresult PLUGIN_API getClassInfoUnicode (int32 index, PClassInfoW* info) override
    {
        return inner3 != nullptr ? inner3->getClassInfoUnicode (index, info) : kNotImplemented;
    }
    tresult PLUGIN_API setHostContext (FUnknown* context) override
    {
        return inner3 != nullptr ? inner3->setHostContext (context) : kNotImplemented;
    }

    tresult PLUGIN_API createInstance (FIDString cid, FIDString iid, void** obj) override
    {
        if (obj == nullptr || iid == nullptr)
            return kInvalidArgument;
        if (!isControllerClass (cid))
            return inner->createInstance (cid, iid, obj);

        *obj = nullptr;
        Vst::IEditController* made = nullptr;
        const auto result = inner->createInstance (cid, Vst::IEditController_iid, (void**) &made);
        if (result != kResultOk || made == nullptr)
            return result == kResultOk ? kNoInterface : result;

        auto* wrapper = new StateSafeController (owned (made));
        const auto answer = wrapper->queryInterface (iid, obj);
        wrapper->release();
        return answer;
    }

private:
    IPtr<IPluginFactory> inner;
    IPtr<IPluginFactory2> inner2;
    IPtr<IPluginFactory3> inner3;

    bool isControllerClass (FIDString cid)
    {
        if (cid == nullptr)
            return false;
        for (int32 i = 0, n = inner->countClasses(); i < n; ++i)
        {
            PClassInfo info{};
            if (inner->getClassInfo (i, &info) == kResultOk && sameIid (cid, info.cid))
                return std::strcmp (info.category, kVstComponentControllerClass) == 0;
        }
        return false;
    }
};

} // namespace

extern "C" SMTG_EXPORT_SYMBOL IPluginFactory* PLUGIN_API GetPluginFactory()
{
    // One wrapper for the module, holding the reference to JUCE's factory that it asked for once; every
    // caller gets a reference of its own.
    static Factory* const factory = []() -> Factory*
    {
        auto* juceFactory = kavelJuceVst3Factory();
        return juceFactory != nullptr ? new Factory (juceFactory) : nullptr;
    }();
    if (factory != nullptr)
        factory->addRef();
    return factory;
}

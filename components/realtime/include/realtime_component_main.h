// The C callbacks every analysis component has, around its own component object: each
// component's *_main.cpp passes its log name, its memory-error text and its factory.
#pragma once

#include <memory>

#include "realtime_window_manager.h"

namespace corvantaquor::component::standard::realtime {

struct RealTimeComponentTexts {
    const char* log_name;      // e.g. "analysis_basic_statistics"
    const char* memory_error;  // e.g. "out of memory.(make basic statistics component)"
};

using RealTimeComponentFactory = std::unique_ptr<IRealTimeWindowComponent> (*)(QUOR_COMPONENT comp,
                                                                               QUOR_STATUS status);

// Each catches everything: no exception crosses into the framework.
QUOR_REALTIME_API bool realtime_constructor(QUOR_COMPONENT comp, const RealTimeComponentTexts& texts);
// The manager goes into the instance handle's user_data when the parameters could be used.
QUOR_REALTIME_API bool realtime_premain(QUOR_COMPONENT comp, const char* parameter, QUOR_STATUS status,
                                        const RealTimeComponentTexts& texts, RealTimeComponentFactory make);
// The column check every second until the instance stops; false only when a check failed.
QUOR_REALTIME_API bool realtime_mainloop(QUOR_COMPONENT comp, const RealTimeComponentTexts& texts);
// Destroys the manager (its windows first) and clears user_data.
QUOR_REALTIME_API void realtime_postmain(QUOR_COMPONENT comp);
QUOR_REALTIME_API void realtime_destructor(QUOR_COMPONENT comp, const RealTimeComponentTexts& texts);

// The callback table of a plug-in whose component object is Component (constructed from the
// instance and status handles), for its QUOR_COMPONENT_DEFINITION.
template <class Component, const RealTimeComponentTexts& Texts>
struct RealTimeComponentCallbacks {
    static std::unique_ptr<IRealTimeWindowComponent> make(QUOR_COMPONENT comp, QUOR_STATUS status) {
        return std::make_unique<Component>(comp, status);
    }
    static bool constructor(QUOR_COMPONENT comp, QUOR_STATUS) { return realtime_constructor(comp, Texts); }
    static bool premain(QUOR_COMPONENT comp, const char* parameter, QUOR_STATUS status) {
        return realtime_premain(comp, parameter, status, Texts, make);
    }
    static bool mainloop(QUOR_COMPONENT comp, const char*, QUOR_STATUS) { return realtime_mainloop(comp, Texts); }
    static void postmain(QUOR_COMPONENT comp, const char*) { realtime_postmain(comp); }
    static void destructor(QUOR_COMPONENT comp) { realtime_destructor(comp, Texts); }
    static constexpr QUOR_COMPONENT_FUNCTIONS functions = {constructor, premain, mainloop, postmain, destructor, nullptr};
};

}  // namespace corvantaquor::component::standard::realtime

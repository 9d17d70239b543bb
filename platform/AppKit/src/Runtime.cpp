/*
 * Provides the part of the Objective-C runtime that registers selectors, looks up classes, and
 * adds, finds and swaps methods. Selector names are interned, so a name maps to one pointer and
 * the method tables can be keyed by it. Lookups climb from a class through its superclasses until
 * a table has the selector. One mutex guards the tables and the swaps, while implementations are
 * atomic so that they can be read through a Method handle without it.
 */
#include <objc/runtime.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

struct objc_selector
{
    std::string name;
};

struct objc_method
{
    SEL name;
    std::atomic<IMP> imp;
};

namespace {

struct RuntimeState
{
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<objc_selector>> selectors;
    // Method tables per class; the method records never move, so Method handles stay valid.
    std::map<Class, std::map<SEL, std::unique_ptr<objc_method>>> methods;
};

// Allocated once and never freed, so selectors and methods stay usable while other statics are
// destroyed at exit.
RuntimeState& State()
{
    static RuntimeState* state = new RuntimeState();
    return *state;
}

const NSClassInfo kNSResponder{"NSResponder", NSClassFromString("NSObject")};
const NSClassInfo kNSView{"NSView", &kNSResponder};
const NSClassInfo kNSControl{"NSControl", &kNSView};
const NSClassInfo kNSButton{"NSButton", &kNSControl};
const NSClassInfo kNSStatusBarButton{"NSStatusBarButton", &kNSButton};
const NSClassInfo* const kAppKitClasses[] = {&kNSResponder, &kNSView, &kNSControl, &kNSButton,
                                             &kNSStatusBarButton};

// The caller holds state.mutex. A class without a table of its own is passed over, so a method
// added to kNSView is also found from kNSButton, two steps below it.
objc_method* FindLocked(RuntimeState& state, Class cls, SEL name)
{
    for (; cls; cls = cls->superclass) {
        auto table = state.methods.find(cls);
        if (table == state.methods.end())
            continue;
        auto method = table->second.find(name);
        if (method != table->second.end())
            return method->second.get();
    }
    return nullptr;
}

} // namespace

extern "C" {

SEL sel_registerName(const char* name)
{
    RuntimeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto& slot = state.selectors[name];
    if (!slot)
        slot.reset(new objc_selector{name});
    return slot.get();
}

const char* sel_getName(SEL sel)
{
    return sel ? sel->name.c_str() : "<null selector>";
}

Class objc_getClass(const char* name)
{
    if (name == nullptr)
        return nullptr;
    for (Class cls : kAppKitClasses)
        if (std::strcmp(cls->name, name) == 0)
            return cls;
    return NSClassFromString(name);
}

// Only the class's own table is checked: a subclass can override an inherited method, but a second
// add for the same class and selector returns false and keeps the first.
BOOL class_addMethod(Class cls, SEL name, IMP imp, const char*)
{
    if (cls == nullptr || name == nullptr)
        return false;
    RuntimeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto& table = state.methods[cls];
    if (table.count(name))
        return false;
    table[name].reset(new objc_method{name, {imp}});
    return true;
}

Method class_getInstanceMethod(Class cls, SEL name)
{
    RuntimeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return FindLocked(state, cls, name);
}

IMP class_getMethodImplementation(Class cls, SEL name)
{
    Method m = class_getInstanceMethod(cls, name);
    return m ? m->imp.load() : nullptr;
}

IMP method_getImplementation(Method m)
{
    return m ? m->imp.load() : nullptr;
}

void method_exchangeImplementations(Method m1, Method m2)
{
    if (m1 == nullptr || m2 == nullptr)
        return;
    RuntimeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The swap happens inside the records, so handles already given out and subclasses that
    // inherit the methods see it too.
    IMP a = m1->imp.load();
    m1->imp.store(m2->imp.load());
    m2->imp.store(a);
}

} // extern "C"

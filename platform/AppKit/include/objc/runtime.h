#pragma once

// The object runtime's method tables, for the classes of this layer that dispatch through them
// (NSStatusBarButton's setImage:). Classes are the Foundation class records (`Class`); methods
// are plain functions taking the receiver and the selector first.

#include <Foundation/Foundation.h>

typedef const struct objc_selector* SEL;
typedef void (*IMP)(void);
typedef struct objc_method* Method;
typedef bool BOOL;

extern "C" {

// One selector per distinct name.
SEL sel_registerName(const char* name);
const char* sel_getName(SEL sel);

// A class of this layer by name ("NSStatusBarButton"), or the Foundation value classes.
Class objc_getClass(const char* name);

// Adds a method; false when the class already has one of that name (nothing changes then).
BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types);
// The method of that name in the class or its superclasses; null when there is none.
Method class_getInstanceMethod(Class cls, SEL name);
// The implementation that a message would run; null when there is none.
IMP class_getMethodImplementation(Class cls, SEL name);
IMP method_getImplementation(Method m);
void method_exchangeImplementations(Method m1, Method m2);

} // extern "C"

// Sends a message whose implementation has the C++ signature R(Self*, SEL, Args...).
template <class R = void, class Self, class... Args>
R objc_msgSend_typed(Class cls, Self* self, SEL sel, Args... args)
{
    IMP imp = class_getMethodImplementation(cls, sel);
    return reinterpret_cast<R (*)(Self*, SEL, Args...)>(imp)(self, sel, args...);
}

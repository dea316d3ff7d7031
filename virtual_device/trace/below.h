// How the recording layer reaches the library after it in the search order.
#pragma once

namespace vd::trace {

// The next definition of `name` after this layer. Aborts, saying which, if
// there is none: the program would otherwise call a null function.
void* find_below(const char* name);
// The same, but nullptr unless the library that defines libusb_init below
// defines it too: a name missing there falls through to the next library (a
// real libusb loaded behind the virtual device), which would crash on the
// virtual device's objects.
void* own_below(const char* name);

template <typename Function>
Function cast_function(void* function) {
    return reinterpret_cast<Function>(function);
}

// libusb calls this thread is inside, through this layer: libusb calls its
// own API through the same symbols, and only the outermost call is the
// program's.
extern thread_local int depth;

class Depth {
public:
    Depth() { ++depth; }
    ~Depth() { --depth; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

}  // namespace vd::trace

// The next definition of `name`, looked up once.
#define BELOW(name)                                                                                        \
    ([] {                                                                                                  \
        static const auto below = vd::trace::cast_function<decltype(&name)>(vd::trace::find_below(#name)); \
        return below;                                                                                      \
    }())

#define VD_RECORD_EXPORT __attribute__((visibility("default")))

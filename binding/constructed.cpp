#include "constructed.h"

#include <pybind11/pybind11.h>

#include <string>

void Constructed::check(const Constructed* object, const char* type_name) {
    if (live().count(object) == 0)
        throw pybind11::type_error(std::string("usb_device.") + type_name + " object was never constructed");
}

std::unordered_set<const Constructed*>& Constructed::live() {
    // Never destroyed: objects may outlive the module's static data at exit.
    static auto* objects = new std::unordered_set<const Constructed*>;
    return *objects;
}

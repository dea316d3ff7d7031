#pragma once

#include <unordered_set>

// pybind11 hands a member raw, never-constructed memory in place of the
// object when __init__ never ran (UsbDevice.__new__(UsbDevice)). The
// binding's classes therefore register themselves for as long as they live,
// and every member looks its object up first. All of it runs under the
// interpreter lock.
class Constructed {
public:
    // Raises TypeError unless `object` was made by a constructor and lives.
    static void check(const Constructed* object, const char* type_name);

protected:
    Constructed() { live().insert(this); }
    Constructed(const Constructed&) : Constructed() {}
    Constructed& operator=(const Constructed&) = delete;
    ~Constructed() { live().erase(this); }

private:
    static std::unordered_set<const Constructed*>& live();
};

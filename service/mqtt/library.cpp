#include "mqtt/library.h"

#include <dlfcn.h>

#include <mutex>

namespace qd::mosq {

namespace {

// The run-time name of Debian's libmosquitto1 (the 2.0 series keeps the
// first soname).
constexpr char kSoname[] = "libmosquitto.so.1";

Library g_library;
std::string g_error;
bool g_loaded = false;
std::once_flag g_once;

// Finds `name` for `slot`; the first one missing is named in g_error.
template <typename Function>
void resolve(void *handle, const char *name, Function &slot, bool &complete)
{
    slot = reinterpret_cast<Function>(dlsym(handle, name));
    if (slot == nullptr && complete) {
        complete = false;
        g_error = std::string(kSoname) + " has no " + name;
    }
}

void load_once()
{
    void *handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        g_error = std::string("cannot load ") + kSoname + ": " + (why != nullptr ? why : "");
        return;
    }
    Library l;
    bool complete = true;
#define QD_MOSQUITTO_RESOLVE(name) resolve(handle, #name, l.name, complete);
    QD_MOSQUITTO_FUNCTIONS(QD_MOSQUITTO_RESOLVE)
#undef QD_MOSQUITTO_RESOLVE
    if (!complete)
        return;  // the handle stays open: nothing else may have it
    l.mosquitto_lib_init();
    g_library = l;
    g_loaded = true;
}

}  // namespace

bool load(std::string &error)
{
    std::call_once(g_once, load_once);
    if (!g_loaded)
        error = g_error;
    return g_loaded;
}

const Library &lib() { return g_library; }

}  // namespace qd::mosq

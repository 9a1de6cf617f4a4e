// GnuTLS set up only when something here wants TLS.
//
// quentard serves plain HTTP, but libmicrohttpd is built with TLS and sets
// GnuTLS up as it loads (gnutls_global_init in its constructor), and GnuTLS
// does so too in its own: its random pool, its crypto back-ends and the
// system's priority file, about 0.8 MiB of pages touched for nothing. The
// program defines GnuTLS's own switch for that (GNUTLS_SKIP_GLOBAL_INIT in
// its header) and takes the calls made before the program's code runs, which
// can only be libmicrohttpd's. Any later caller (libcurl's GnuTLS build,
// loaded for an https InfluxDB) gets the real thing: GnuTLS's set-up is
// counted, so its own gnutls_global_deinit balances it.
#include <dlfcn.h>
#include <gnutls/gnutls.h>

namespace {

bool started = false;  // the program's own code runs (set by its constructor)
int skipped = 0;       // calls taken before that, not passed on

__attribute__((constructor)) void program_starts() { started = true; }

template <class Function> Function *real(const char *name)
{
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

GNUTLS_SKIP_GLOBAL_INIT

int gnutls_global_init()
{
    if (!started) {
        ++skipped;
        return GNUTLS_E_SUCCESS;
    }
    static auto *const init = real<int()>("gnutls_global_init");
    return init != nullptr ? init() : GNUTLS_E_INTERNAL_ERROR;
}

void gnutls_global_deinit()
{
    if (skipped > 0) {
        --skipped;  // libmicrohttpd's, as it unloads
        return;
    }
    static auto *const deinit = real<void()>("gnutls_global_deinit");
    if (deinit != nullptr)
        deinit();
}

}  // extern "C"

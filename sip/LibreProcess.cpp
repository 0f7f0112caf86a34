/*
 * Keeps libre initialised for the life of one object; the atomic exchange on a flag makes a second
 * construction abort instead of initialising twice.
 */
#include "LibreProcess.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "Libre.h"

namespace {
std::atomic<bool> g_active{false};
} // namespace

LibreProcess::LibreProcess()
{
    if (g_active.exchange(true)) {
        std::fprintf(stderr, "LibreProcess: one per process\n");
        std::abort();
    }
    libre_init();
}

LibreProcess::~LibreProcess()
{
    libre_close();
    g_active = false;
}

bool LibreProcess::active()
{
    return g_active;
}

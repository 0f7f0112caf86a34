#include "LibreProcess.h"

#include "NetText.h"
#include "RateLimit.h"
#include "SipLog.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Libre.h"
#define DEBUG_MODULE "fxo"   // re_dbg.h asks for both; the lines print nothing through it
#define DEBUG_LEVEL 0
#include <re_dbg.h>

namespace {
std::atomic<bool> g_active{false};

// libre's own warnings ("tls: accept error: ...") come here instead of its stderr, with no
// colours: escaped as any text of the network, in the board's log, one line per kind of
// message every 10 s with the count of those left out.
void libreSays(int, const char *text, std::size_t size, void *)
{
    static std::mutex mutex;
    static RateLimit limit;
    const QString line = NetText::printable(text, size).trimmed().remove(QStringLiteral("\\x0a"));
    const QString kind = line.section(QLatin1Char(':'), 0, 1);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::int64_t since = 0;
    {
        std::lock_guard lock(mutex);
        if (!limit.admit(kind, now, &since))
            return;
    }
    qCWarning(lcSip).noquote() << QStringLiteral("libre: %1%2")
                                      .arg(line, since > 1 ? QStringLiteral(" (%1 vezes nos últimos 10 s)").arg(since)
                                                           : QString());
}
} // namespace

LibreProcess::LibreProcess()
{
    if (g_active.exchange(true)) {
        std::fprintf(stderr, "LibreProcess: one per process\n");
        std::abort();
    }
    libre_init();
    dbg_init(DBG_WARNING, DBG_NONE);
    dbg_handler_set(&libreSays, nullptr);
}

LibreProcess::~LibreProcess()
{
    dbg_handler_set(nullptr, nullptr);
    libre_close();
    g_active = false;
}

bool LibreProcess::active()
{
    return g_active;
}

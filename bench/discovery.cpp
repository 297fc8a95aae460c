/*
 * Discovery on the test network (tests/support/lan.h): host "nas" runs
 * nmbd, wsdd and avahi-daemon, host "old" only nmbd. For each method alone
 * and all three together, one discovery of 1500 ms per iteration; the
 * counters are the time to the first server found (first_ms) and the time
 * by which the list held everything it ends with (full_ms: the last answer
 * that added to any entry), and the servers found. The discovery itself
 * always runs its whole limit (answers may keep arriving until then), so
 * the wall time per iteration is the limit.
 *
 *   unshare -n bash -c 'ip link set lo up && build/bench_discovery'
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "lan.h"
#include "vd3c_disc/disc.h"

namespace {

vd3ct::Lan *g_lan;
std::string g_why;

bool network()
{
    if (g_lan)
        return g_why.empty();
    g_lan = new vd3ct::Lan;
    std::string why;
    int nas = -1, old = -1;
    bool ok = g_lan->up(&why) && (nas = g_lan->add_host("nas", {"10.77.0.2"}, &why)) >= 0 &&
              (old = g_lan->add_host("old", {"10.77.0.4"}, &why)) >= 0 &&
              g_lan->start_nmbd(nas, "DISKSTATION", "HOMENET", &why) &&
              g_lan->start_wsdd(nas, "DISKSTATION", "HOMENET", &why) &&
              g_lan->start_avahi(nas, "diskstation", "DiskStation", "Xserve", &why) &&
              g_lan->start_nmbd(old, "OLDNAS", "OFFICE", &why);
    if (!ok) {
        g_why = why.empty() ? "the test network cannot be built" : why;
        return false;
    }
    // Until every announcer answers (nmbd registers its names first).
    for (int i = 0; i < 40; i++) {
        vd3c_disc_list *l = (vd3c_disc_list *)calloc(1, sizeof *l);
        bool ready = false;
        g_lan->run_in(-1, [&] {
            vd3c_disc_run(l, VD3C_DISC_ALL, 700, nullptr, nullptr, nullptr);
            int full = 0;
            for (int k = 0; k < l->n; k++)
                full += l->s[k].methods == 7 || strcasecmp(l->s[k].name, "OLDNAS") == 0;
            ready = full == 2;
        });
        vd3c_disc_list_free(l);
        if (ready)
            return true;
    }
    g_why = "the announcers did not all answer";
    return false;
}

struct Timing {
    long long first = -1;
};

void on_found(void *arg, const vd3c_disc_server *s)
{
    Timing *t = (Timing *)arg;
    if (t->first < 0)
        t->first = s->found_ms;
}

void BM_Discover(benchmark::State &st, unsigned methods)
{
    if (!network()) {
        st.SkipWithError(g_why.c_str());
        return;
    }
    double first = 0, full = 0, servers = 0;
    vd3c_disc_list *l = (vd3c_disc_list *)calloc(1, sizeof *l);
    for (auto _ : st) {
        Timing t;
        g_lan->run_in(-1, [&] { vd3c_disc_run(l, methods, 1500, nullptr, on_found, &t); });
        long long last = 0;
        for (int k = 0; k < l->n; k++)
            if (l->s[k].changed_ms > last)
                last = l->s[k].changed_ms;
        first += (double)t.first;
        full += (double)last;
        servers += l->n;
    }
    vd3c_disc_list_free(l);
    double n = (double)st.iterations();
    st.counters["first_ms"] = first / n;
    st.counters["full_ms"] = full / n;
    st.counters["servers"] = servers / n;
}

BENCHMARK_CAPTURE(BM_Discover, wsd, (unsigned)VD3C_DISC_WSD)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Discover, mdns, (unsigned)VD3C_DISC_MDNS)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Discover, netbios, (unsigned)VD3C_DISC_NETBIOS)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Discover, all, (unsigned)VD3C_DISC_ALL)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_lan;
    return 0;
}

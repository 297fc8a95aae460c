/*
 * The fake server with a generated folder of 200000 files: loading the tree,
 * listing the whole folder page by page straight through the fake's frame
 * handler (QUERY_DIRECTORY, 50 entries a reply), and listing it through the
 * client API (which stops at 50000 items). Each benchmark also reports the
 * process's peak resident set (getrusage ru_maxrss) after it ran, in MiB.
 */
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstring>
#include <string>

#include "../tests/support/fake_frames.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

using namespace vd3ct::ff;

const char *kDoc = R"({"shares":[{"name":"big","root":[{"name":"all","generate":200000}]}]})";
constexpr uint64_t kSid = 0x10000001;

double maxrss_mib()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_maxrss / 1024.0; // ru_maxrss is in KiB on Linux
}

void BM_FakeLoad200k(benchmark::State &state)
{
    for (auto _ : state) {
        if (vd3c_fake_load(kDoc) != 0)
            state.SkipWithError("load failed");
    }
    state.SetItemsProcessed(state.iterations() * 200000);
    state.counters["maxrss_MiB"] = maxrss_mib();
}
BENCHMARK(BM_FakeLoad200k)->Unit(benchmark::kMillisecond);

// Every entry of the folder, in 4001 replies of up to 50 entries.
void BM_FakeListAll200k(benchmark::State &state)
{
    if (vd3c_fake_load(kDoc) != 0) {
        state.SkipWithError("load failed");
        return;
    }
    uint64_t mid = 0;
    send(negotiate({0x210}, 1, 0x44, {}, mid++));
    if (logon("", "", mid).leg2 != 0) {
        state.SkipWithError("logon failed");
        return;
    }
    send(tree_connect("\\\\fake\\big", kSid, mid++));
    Reply r = send(create(1, kSid, "all", kDirOpt, mid++));
    uint64_t fid = r.body64(64);
    size_t entries = 0, replies = 0;
    for (auto _ : state) {
        unsigned flags = 0x01; // RESTART_SCANS: every iteration lists afresh
        for (;;) {
            Reply q = send(query_directory(1, kSid, fid, 37, flags, "*", mid++));
            flags = 0;
            if (q.status != 0)
                break;
            replies++;
        }
        entries += 200002; // the files, "." and ".."
    }
    state.SetItemsProcessed((int64_t)entries);
    state.counters["replies_per_listing"] =
        benchmark::Counter((double)replies / (double)state.iterations());
    state.counters["maxrss_MiB"] = maxrss_mib();
}
BENCHMARK(BM_FakeListAll200k)->Unit(benchmark::kMillisecond);

// The client's listing of the same folder: 50000 items and their document.
void BM_ClientList200kCapped(benchmark::State &state)
{
    if (vdsmb3c_use_fake(kDoc) != 0 || vdsmb3c_connect("fake", 0, "", "", "") != 0) {
        state.SkipWithError(vdsmb3c_last_error());
        return;
    }
    int n = 0;
    for (auto _ : state) {
        n = vdsmb3c_list("big", "all");
        if (n != 50000) {
            state.SkipWithError(vdsmb3c_last_error());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 50000);
    state.counters["json_MiB"] = (double)strlen(vdsmb3c_list_json()) / (1024.0 * 1024.0);
    state.counters["maxrss_MiB"] = maxrss_mib();
    vdsmb3c_disconnect();
    vdsmb3c_use_sockets();
}
BENCHMARK(BM_ClientList200kCapped)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

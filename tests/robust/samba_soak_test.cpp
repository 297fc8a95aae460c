// A soak as a busy player host runs the library, against two Samba
// instances (files read from a signed share of one and an encrypted share
// of the other): worker threads with three sessions each (direct calls, the
// content handler, the file-access backend) read at random offsets, read
// whole ranges, stream, list folders and walk the listings, while one
// thread cancels calls at random, the workers change their time-outs, and a
// fault thread kills serving smbd processes and stops others for a while.
// Every byte read is checked, every listing is walked after a call that may
// have restored the connection, and every call is timed against its bound.
//
// It runs VDSMB3C_SOAK_SECONDS (default 60) with VDSMB3C_SOAK_THREADS
// workers (default 6), and prints its figures: calls, bytes checked,
// cancels, faults, reconnections, failures by kind, and the process's
// resident memory (peak, and per busy session). It fails on a wrong byte,
// a protocol error, a lost listing, a call beyond its bound, or a crash.
//
//   VDSMB3C_SOAK_SECONDS=1200 VDSMB3C_SOAK_THREADS=12 build/robust_samba_soak_test
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "samba.h"
#include "vdffa.h"
#include "vdrch.h"
#include "vdsmb3c.h"

namespace {

// Must stay a multiple of 1 MiB, because the test writes the file in whole 1 MiB blocks, and well
// above 8 MiB, because random offsets are drawn below kSize less 8 MiB.
constexpr long long kSize = 64ll << 20;
// The handler check looks for the literal name entry-1999.txt, the last one this count creates, so
// the two change together.
constexpr int kListed = 2000;
constexpr int kReconnectBudgetMs = 10000;

// The expected content follows from the offset alone, so any range can be checked without a
// reference copy. i * 131 repeats every 256 bytes; the shifts make neighbouring blocks differ.
// Offset 0 gives 0, 512 gives 1, and 131072 gives 1 where the first two terms alone would give 0
// again. The whole pattern repeats after 32 MiB.
unsigned char byte_at(long long i) { return (unsigned char)((i * 131 + (i >> 9) + (i >> 17)) & 0xFF); }

long long now_ms()
{
    // The steady clock keeps a change of the wall clock from faking or hiding an overrun.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int env_int(const char *name, int def)
{
    const char *v = getenv(name);
    // Unset and empty both give def; text that does not start with a number becomes 0 through
    // atoi.
    return v && *v ? atoi(v) : def;
}

long long rss_kib()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atoll(line.c_str() + 6);
    return 0;
}

// Both entries are filled before a worker starts and are not changed afterwards, so the threads
// read them without a lock.
struct Server {
    const vd3ct::Samba *sb = nullptr;
    const char *share = nullptr; // "private" (signed) or "secure" (sealed)
};
Server g_srv[2];

// What went wrong, by kind; every counter but the expected ones must stay 0.
struct Tally {
    std::atomic<long long> calls{0}, bytes{0}, cancels_sent{0}, cancelled{0}, timed_out{0},
        lost{0}, kills{0}, stops{0}, listings{0};
    // The test expects zero in each of these five. The counters above them are only printed,
    // except calls, which must pass a minimum.
    std::atomic<long long> wrong_bytes{0}, protocol{0}, lost_listing{0}, beyond_bound{0},
        other{0};
    std::mutex mu;
    std::vector<std::string> samples; // the first messages of each bad kind
    void bad(std::atomic<long long> &k, const std::string &what)
    {
        // The counter is atomic and goes on counting after the samples are full; the lock is for
        // the vector only. The limit of 20 is shared by all kinds.
        k++;
        std::lock_guard<std::mutex> g(mu);
        if (samples.size() < 20)
            samples.push_back(what);
    }
};
Tally g_t;

bool has(const std::string &m, const char *s) { return m.find(s) != std::string::npos; }

// A failed call's message: expected under this load, or a fault.
void classify(const std::string &where, int rc, const std::string &m)
{
    // The order of the branches decides: the first match wins. A message with "connection closed"
    // counts as lost even when rc is VDSMB3C_E_PROTOCOL, since the code is looked at only after
    // the expected texts have failed to match. A new expected message therefore belongs in one of
    // the first three branches.
    if (m == "cancelled" || has(m, "cancelled")) {
        g_t.cancelled++;
    } else if (has(m, "no reply within") || has(m, "stopped answering") ||
               has(m, "pending for") || has(m, "did not answer within") ||
               has(m, "async reply never arrived")) {
        g_t.timed_out++;
    } else if (has(m, "could not be restored") || has(m, "not connected") ||
               has(m, "connection closed") || has(m, "cannot connect") ||
               has(m, "read failed") || has(m, "write failed") || has(m, "was lost") ||
               has(m, "connection was ended") || has(m, "bad handle") ||
               has(m, "SESSION_DELETED") || has(m, "NETWORK_NAME_DELETED")) {
        g_t.lost++;
    } else if (rc == VDSMB3C_E_PROTOCOL || has(m, "NBSS") || has(m, "not outstanding") ||
               has(m, "out of order") || has(m, "granted no credit")) {
        g_t.bad(g_t.protocol, where + ": " + m);
    } else {
        g_t.bad(g_t.other, where + ": " + m);
    }
}

// Times a call against its bound (reconnection on): up to five tries of
// its requests' bounds plus the reconnect budget; T is the call's time-out.
template <typename F> long long timed(const char *what, int T, int requests, F call)
{
    long long t0 = now_ms();
    long long rc = call();
    long long took = now_ms() - t0;
    // With T = 5000 and one request this is 5 * 1 * 2 * 5000 + 10000 + 2000 = 62000 ms. It is
    // compared after the call has returned, so it judges the call but does not interrupt it. T
    // must be the time-out in force on the session, or the bound means nothing.
    long long bound = 5LL * requests * 2 * T + kReconnectBudgetMs + 2000;
    if (took > bound)
        g_t.bad(g_t.beyond_bound, std::string(what) + " took " + std::to_string(took) +
                                      " ms, bound " + std::to_string(bound));
    g_t.calls++;
    return rc;
}

std::string settings_json(const Server &s, const char *path)
{
    // Values are pasted in without JSON escaping, so user, password and path must hold no quotes
    // or backslashes. A null path leaves Path out: the handler's caller names the share in its
    // folder, while the backend gets it here and uses names relative to it.
    return std::string("{\"HostName\":\"127.0.0.1\",\"Port\":") + std::to_string(s.sb->port) +
           ",\"UserName\":\"" + vd3ct::samba_user() + "\",\"Password\":\"" +
           vd3ct::samba_password() + "\"" + (path ? std::string(",\"Path\":\"") + path + "\"" : "") +
           "}";
}

std::atomic<bool> g_stop{false};
// The peak is a running maximum from 0; the share is a running minimum, where -1 means that
// nothing has been seen yet.
std::atomic<long long> g_ra_peak{0}, g_ra_share{-1};

// The direct session's read-ahead figures, before its disconnect clears them.
void note_readahead()
{
    std::string j = vdsmb3c_session_json();
    for (auto [key, into] : {std::pair<const char *, std::atomic<long long> *>{"\"readahead_peak\":", &g_ra_peak},
                             {"\"readahead_share\":", &g_ra_share}}) {
        size_t p = j.find(key);
        if (p == std::string::npos)
            continue;
        long long v = atoll(j.c_str() + p + strlen(key));
        long long cur = into->load();
        // A failed exchange reloads cur, so the test is repeated against the value another thread
        // has just stored. The loop ends when v is in or is no longer better: for the share, -1
        // then 6 stores 6, a later 4 replaces it, and 5 changes nothing.
        while ((into == &g_ra_share ? (cur < 0 || v < cur) : v > cur) &&
               !into->compare_exchange_weak(cur, v)) {
        }
    }
}
std::mutex g_ids_mu;
std::vector<int> g_ids; // sessions the canceller may cancel

bool check_bytes(const unsigned char *b, long long off, long long n, const char *where)
{
    // Stops at the first wrong byte, so a bad read counts once however much of it is wrong, and
    // g_t.bytes grows only by reads that matched in full.
    for (long long i = 0; i < n; i++)
        if (b[i] != byte_at(off + i)) {
            g_t.bad(g_t.wrong_bytes, std::string(where) + ": wrong byte at " + std::to_string(off + i));
            return false;
        }
    g_t.bytes += n;
    return true;
}

// The direct session: reads, whole ranges, a stream, listings walked after a
// read that may restore the connection.
void direct_worker(int id, int seed)
{
    // The selection belongs to the calling thread, so it has to come before any other library call
    // here.
    vdsmb3c_session_select(id);
    std::mt19937 rnd((unsigned)seed);
    // The parity of the seed picks the server. For w = 0 the seeds are 100, 200 and 300: this
    // worker takes server 0, and both adapter workers, which add 1 first, take server 1. Each trio
    // so covers the signed and the sealed share.
    const Server &s = g_srv[seed % 2];
    std::vector<unsigned char> buf(8 << 20);
    int h = -1;
    int T = 5000;
    while (!g_stop.load()) {
        if (h <= 0) {
            // Set again on each connect so that the session and the T given to timed agree.
            vdsmb3c_set_timeout(T);
            int rc = (int)timed("connect", T, 1, [&] {
                return (long long)vdsmb3c_connect("127.0.0.1", s.sb->port, "", vd3ct::samba_user(),
                                                  vd3ct::samba_password());
            });
            if (rc == 0)
                h = (int)timed("open", T, 2, [&] { return (long long)vdsmb3c_open(s.share, "data.bin"); });
            if (rc != 0 || h <= 0) {
                // Reports the code of the step that failed: connect's if it is not 0, otherwise
                // the one open returned in place of a handle.
                classify("connect/open", rc ? rc : h, vdsmb3c_last_error());
                h = -1;
                // Keeps the loop from spinning while the server's process is gone.
                usleep(50000);
                continue;
            }
        }
        if (rnd() % 40 == 0) {
            // From 1000 to 9999 ms; the bounds of the calls that follow are computed from the new
            // value.
            T = 1000 + (int)(rnd() % 9000);
            vdsmb3c_set_timeout(T);
        }
        int op = (int)(rnd() % 10);
        // Offsets stay below 56 MiB, so the longest read (8 MiB) and a whole stream (16 * 256 KiB
        // = 4 MiB) end inside the 64 MiB file. No read here meets the end of the file, which is
        // why a short read_full can count as a failure.
        long long off = (long long)(rnd() % (unsigned)(kSize - (8 << 20)));
        long long rc;
        if (op < 4) {
            int n = 4096 + (int)(rnd() % (1 << 20));
            rc = timed("read_at", T, 1, [&] { return (long long)vdsmb3c_read_at(h, off, buf.data(), n); });
            if (rc > 0)
                check_bytes(buf.data(), off, rc, "read_at");
        } else if (op < 7) {
            long long n = 65536 + (long long)(rnd() % (8u << 20));
            // The draw can pass the buffer by almost 64 KiB: 65536 + 8388607 = 8454143 is cut to
            // 8388608.
            if (n > (long long)buf.size())
                n = (long long)buf.size();
            rc = timed("read_full", T, 8, [&] { return vdsmb3c_read_full(h, off, buf.data(), n); });
            if (rc >= 0 && rc != n)
                g_t.bad(g_t.other, "read_full short: " + std::to_string(rc) + " of " + std::to_string(n));
            if (rc > 0)
                check_bytes(buf.data(), off, rc, "read_full");
        } else if (op < 9) {
            // A stream: sequential 256 KiB calls, as a demuxer makes.
            rc = 0;
            // The first failure ends the stream and stays in rc, so the common error branch below
            // handles it.
            for (int k = 0; k < 16 && rc >= 0 && !g_stop.load(); k++) {
                long long at = off + (long long)k * (256 << 10);
                rc = timed("stream", T, 1, [&] { return (long long)vdsmb3c_read_at(h, at, buf.data(), 256 << 10); });
                if (rc > 0)
                    check_bytes(buf.data(), at, rc, "stream");
            }
        } else {
            rc = timed("list", T, 4, [&] { return (long long)vdsmb3c_list(s.share, "many"); });
            if (rc >= 0) {
                if (rc != kListed)
                    g_t.bad(g_t.other, "listing of " + std::to_string(rc) + " entries");
                // A read in between (it may restore the connection), then the walk.
                long long r2 = timed("read_at", T, 1, [&] { return (long long)vdsmb3c_read_at(h, 0, buf.data(), 4096); });
                // A failure here is only classified and the walk goes on: the listing has to
                // survive the read whether or not it succeeds.
                if (r2 < 0)
                    classify("read_at", (int)r2, vdsmb3c_last_error());
                else
                    check_bytes(buf.data(), 0, r2, "read_at");
                int seen = 0;
                // An empty string marks the index past the last entry. The count is compared with
                // what the list call returned, so a wrong total and a lost listing are reported
                // apart.
                while (*vdsmb3c_item_json(seen))
                    seen++;
                if (seen != (int)rc)
                    g_t.bad(g_t.lost_listing, "walked " + std::to_string(seen) + " of " + std::to_string(rc));
                g_t.listings++;
                continue;
            }
        }
        if (rc < 0) {
            std::string m = vdsmb3c_last_error();
            classify("direct", (int)rc, m);
            // Only these failures give up the handle. After others, such as a cancel or a plain
            // time-out, the next round uses h again and leaves any reconnection to the library.
            if (rc == VDSMB3C_E_NOSESSION || rc == VDSMB3C_E_INVALID || has(m, "stopped answering") ||
                has(m, "could not be restored") || has(m, "connection was ended"))
                h = -1; // connect again
        }
        if (rnd() % 64 == 0)
            note_readahead();
    }
    note_readahead();
    vdsmb3c_disconnect();
}

// The content handler (a connection of its own per call) and the backend
// (one held from open to close) on a second and third session.
void adapter_worker(int id, int seed, bool backend)
{
    vdsmb3c_session_select(id);
    std::mt19937 rnd((unsigned)seed);
    const Server &s = g_srv[(seed + 1) % 2];
    std::vector<char> out(1 << 20);
    const vdrch_handler *H = (const vdrch_handler *)vdsmb3c_vdrch_handler();
    const vdffa_backend *B = (const vdffa_backend *)vdsmb3c_vdffa_backend();
    std::string cfg = settings_json(s, backend ? s.share : nullptr);
    std::string folder = std::string(s.share) + "/many";
    bool open = false;
    // The 5000 passed to each timed call below repeats this value; change them together.
    vdsmb3c_set_timeout(5000);
    while (!g_stop.load()) {
        if (!backend) {
            int rc = (int)timed("handler list", 5000, 6, [&] {
                return (long long)H->list(nullptr, cfg.c_str(), folder.c_str(), out.data(), (int)out.size());
            });
            // classify looks at the code only to recognise a protocol error, so the handler's
            // other codes can all become -1.
            if (rc != VDRCH_OK)
                classify("handler", rc == VDRCH_E_PROTOCOL ? VDSMB3C_E_PROTOCOL : -1, vdsmb3c_last_error());
            else if (!has(out.data(), "entry-1999.txt"))
                g_t.bad(g_t.other, "handler listing without its last entry");
            continue;
        }
        if (!open) {
            int rc = (int)timed("backend open", 5000, 1, [&] { return (long long)B->open(B->ctx, cfg.c_str()); });
            if (rc != VDFFA_OK) {
                classify("backend open", -1, vdsmb3c_last_error());
                usleep(50000);
                continue;
            }
            // Stays true until the thread ends: after a failed call the same open backend is used
            // again, not reopened.
            open = true;
        }
        vdffa_item it;
        // Cleared each round, so a stat that reports success without filling the item fails the
        // size check.
        memset(&it, 0, sizeof it);
        it.struct_size = sizeof it;
        int rc;
        if (rnd() % 2) {
            rc = (int)timed("backend stat", 5000, 3, [&] { return (long long)B->stat(B->ctx, "data.bin", &it); });
            if (rc == VDFFA_OK && (it.size != kSize || it.is_folder))
                g_t.bad(g_t.other, "backend stat answered a wrong entry");
            // data.bin exists for the whole run, so this answer is wrong even while the server is
            // being disturbed.
            if (rc == VDFFA_E_NOTFOUND)
                g_t.bad(g_t.other, std::string("backend stat: not found: ") + vdsmb3c_last_error());
        } else {
            std::vector<vdffa_item> items(64);
            vdffa_page p;
            memset(&p, 0, sizeof p);
            p.struct_size = sizeof p;
            p.items = items.data();
            // Room for 64 of the 2000 entries; only the result code of this call is judged.
            p.cap = items.size();
            rc = (int)timed("backend list", 5000, 4, [&] { return (long long)B->list(B->ctx, "many", &p); });
        }
        if (rc != VDFFA_OK && rc != VDFFA_E_NOTFOUND)
            classify("backend", -1, vdsmb3c_last_error());
    }
    if (open)
        B->close(B->ctx);
}

TEST(SambaSoak, ABusyHostUnderCancelsAndFaults)
{
    const int seconds = env_int("VDSMB3C_SOAK_SECONDS", 60);
    const int threads = env_int("VDSMB3C_SOAK_THREADS", 6);
    // The bound in timed assumes reconnection is on. The environment is changed here, before other
    // threads exist that might read it.
    unsetenv("VDSMB3C_RECONNECT");
    const char *names[2] = {"soak-signed", "soak-sealed"};
    const char *shares[2] = {"private", "secure"};
    for (int i = 0; i < 2; i++) {
        std::string why;
        g_srv[i].sb = vd3ct::samba_instance(names[i], "", &why);
        ASSERT_NE(nullptr, g_srv[i].sb) << why;
        g_srv[i].share = shares[i];
        std::string dir = g_srv[i].sb->share_dir(shares[i]);
        std::ofstream f(dir + "/data.bin", std::ios::binary);
        std::vector<char> b(1 << 20);
        for (long long base = 0; base < kSize; base += (long long)b.size()) {
            for (size_t k = 0; k < b.size(); k++)
                b[k] = (char)byte_at(base + (long long)k);
            f.write(b.data(), (std::streamsize)b.size());
        }
        mkdir((dir + "/many").c_str(), 0755);
        for (int k = 0; k < kListed; k++)
            std::ofstream(dir + "/many/entry-" + std::to_string(k) + ".txt") << k;
    }
    // Taken after the files are written and before the first session, so growth from here on
    // belongs to the workers and their sessions.
    long long rss0 = rss_kib();

    std::vector<std::thread> workers;
    for (int w = 0; w < threads; w++) {
        int ids[3];
        for (int &id : ids) {
            id = vdsmb3c_session_new();
            ASSERT_GT(id, 0);
        }
        {
            std::lock_guard<std::mutex> g(g_ids_mu);
            g_ids.insert(g_ids.end(), ids, ids + 3);
        }
        workers.emplace_back(direct_worker, ids[0], 100 + w);
        workers.emplace_back(adapter_worker, ids[1], 200 + w, false);
        workers.emplace_back(adapter_worker, ids[2], 300 + w, true);
    }
    std::thread canceller([] {
        std::mt19937 rnd(1);
        while (!g_stop.load()) {
            // A cancel every 5 to 30 ms, at a random session whether or not it is in a call, so
            // more are sent than calls end as cancelled.
            usleep(5000 + (unsigned)(rnd() % 25000));
            int id;
            {
                std::lock_guard<std::mutex> g(g_ids_mu);
                id = g_ids[rnd() % g_ids.size()];
            }
            vdsmb3c_cancel(id);
            g_t.cancels_sent++;
        }
    });
    std::thread faults([] {
        std::mt19937 rnd(2);
        while (!g_stop.load()) {
            for (int k = 0; k < 20 && !g_stop.load(); k++)
                usleep(100000 + (unsigned)(rnd() % 150000)); // 2-5 s between faults
            if (g_stop.load())
                break;
            const Server &s = g_srv[rnd() % 2];
            // Listed afresh for each fault, as killed processes are gone and reconnections bring
            // new ones.
            std::vector<pid_t> kids = vd3ct::samba_children(s.sb);
            if (kids.empty())
                continue;
            pid_t p = kids[rnd() % kids.size()];
            // Two faults in three kill, one in three stops the process for 0.5 to 3 s. The stop
            // does not look at g_stop before its SIGCONT, so no process is left stopped when this
            // thread ends.
            if (rnd() % 3) {
                kill(p, SIGKILL);
                g_t.kills++;
            } else {
                kill(p, SIGSTOP);
                g_t.stops++;
                usleep(500000 + (unsigned)(rnd() % 2500000));
                kill(p, SIGCONT);
            }
        }
    });
    long long peak = 0;
    long long t_end = now_ms() + seconds * 1000LL;
    while (now_ms() < t_end) {
        usleep(200000);
        // Sampled every 200 ms, so a shorter spike can be missed.
        peak = std::max(peak, rss_kib());
    }
    g_stop.store(true);
    // The canceller must be finished before the sessions it picks from are freed below.
    canceller.join();
    faults.join();
    for (std::thread &t : workers)
        t.join();
    long long rss_end = rss_kib();
    long long reconnects = 0;
    for (int id : g_ids) {
        // The count is read through the selected session, so it has to be taken before the free.
        // 13 is the length of the key with its quotes and colon.
        vdsmb3c_session_select(id);
        std::string j = vdsmb3c_session_json();
        size_t p = j.find("\"reconnects\":");
        if (p != std::string::npos)
            reconnects += atoll(j.c_str() + p + 13);
        vdsmb3c_session_free(id);
    }
    // The session selected last has just been freed, so the thread goes back to session 0.
    vdsmb3c_session_select(0);
    int sessions = 3 * threads;
    printf("soak: %d s, %d threads x 3 sessions, signed and sealed shares of two Samba instances\n",
           seconds, threads);
    printf("soak: calls %lld, bytes checked %.1f GiB, listings walked %lld\n", g_t.calls.load(),
           (double)g_t.bytes.load() / (1 << 30), g_t.listings.load());
    printf("soak: cancels sent %lld (calls cancelled %lld), smbd killed %lld, stopped %lld, "
           "time-outs %lld, lost connections %lld, reconnections %lld\n",
           g_t.cancels_sent.load(), g_t.cancelled.load(), g_t.kills.load(), g_t.stops.load(),
           g_t.timed_out.load(), g_t.lost.load(), reconnects);
    printf("soak: wrong bytes %lld, protocol errors %lld, listings lost %lld, calls beyond "
           "their bound %lld, other failures %lld\n",
           g_t.wrong_bytes.load(), g_t.protocol.load(), g_t.lost_listing.load(),
           g_t.beyond_bound.load(), g_t.other.load());
    printf("soak: RSS before %lld KiB, peak %lld KiB (%.1f MiB per session beyond the start), "
           "after %lld KiB\n",
           rss0, peak, (double)(peak - rss0) / 1024 / sessions, rss_end);
    // The host's buffers are 8 MiB per direct worker and 1 MiB for each of the two adapter
    // workers: 6 threads give 6 * 8 + 2 * 6 = 60 MiB. They are part of the RSS growth above, about
    // 3.3 MiB of the figure for each of the 18 sessions.
    printf("soak: read-ahead held at most %.1f MiB in one session (smallest share seen %.1f "
           "MiB of VDSMB3C_READAHEAD_TOTAL); the host's own buffers are %d MiB\n",
           (double)g_ra_peak.load() / (1 << 20), (double)g_ra_share.load() / (1 << 20),
           threads * 8 + 2 * threads);
    for (const std::string &m : g_t.samples)
        printf("soak: sample: %s\n", m.c_str());
    // EXPECT rather than ASSERT, so one run reports each kind of failure it met.
    EXPECT_EQ(0, g_t.wrong_bytes.load());
    EXPECT_EQ(0, g_t.protocol.load());
    EXPECT_EQ(0, g_t.lost_listing.load());
    EXPECT_EQ(0, g_t.beyond_bound.load());
    EXPECT_EQ(0, g_t.other.load());
    // Keeps a run that hardly made a call from passing on zero failures.
    EXPECT_GT(g_t.calls.load(), 100);
}

} // namespace

// A file that grows on a schedule, as a recording in progress or a
// timeshift buffer does: a thread of its own appends the next piece of a
// byte source every interval until the file reaches its end size, while the
// test reads it through the library.
//
//   vd3ct::GrowingFile rec(vd3ct::GrowingFile::host_file(dir + "/live.ts"),
//                          vd3ct::GrowingFile::pattern(7),        // or from_file(src)
//                          {.start = 1 << 20, .step = 256 << 10,
//                           .interval_ms = 20, .end = 8 << 20});
//   rec.run();                  // writes start bytes now, the rest on the thread
//   ... read "live.ts" while rec.size() grows ...
//   rec.wait();                 // until end (or rec.stop() to end early)
//
// The sink decides where bytes go: a host file (a Samba share's folder),
// the fake server (fake_file), or anything else. The source gives the bytes
// of any range, so a reader can check what it got (bytes()), also for a
// real recording copied from a file (from_file) to be demuxed while it
// grows. Every wait is bounded; the destructor stops the thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vd3ct {

class GrowingFile {
public:
    // Fills out with n bytes of the source at off; false when it has none
    // there (a source file shorter than the plan's end).
    using Source = std::function<bool(long long off, size_t n, unsigned char *out)>;
    // Appends n bytes that belong at off (the current end); false on failure.
    using Sink = std::function<bool(long long off, const unsigned char *p, size_t n)>;

    struct Plan {
        long long start = 0;      // bytes written by run() before it returns
        long long step = 65536;   // bytes per append
        int interval_ms = 20;     // between appends
        long long end = 1 << 20;  // the file's last size
    };

    GrowingFile(Sink sink, Source source, Plan plan);
    ~GrowingFile();
    GrowingFile(const GrowingFile &) = delete;
    GrowingFile &operator=(const GrowingFile &) = delete;

    // Writes the first plan.start bytes (false when that fails), then starts
    // the thread that appends the rest.
    bool run();
    // Appends n bytes now (from the test's thread, without run()'s thread).
    bool append(long long n);
    // Ends the thread early (after its current append).
    void stop();
    // Waits until the file reached plan.end or the thread failed or was
    // stopped, at most timeout_ms: true when it reached the end.
    bool wait(int timeout_ms = 60000);
    // Bytes written so far.
    long long size() const { return size_.load(); }
    bool failed() const { return failed_.load(); }
    // The source's bytes of [off, off + n) (what the file holds there once
    // written).
    std::vector<unsigned char> bytes(long long off, size_t n) const;

    // A file on the host, created empty (truncated) when the sink is made.
    static Sink host_file(const std::string &path);
    // A text file of the fake server's loaded tree (vd3c_fake_append), its
    // last-write time set to mtime0 plus one second per append.
    static Sink fake_file(const std::string &share, const std::string &path, long long mtime0);
    // Deterministic bytes that depend on the offset and seed only.
    static Source pattern(unsigned seed);
    // The bytes of a file on the host (a recording to replay as it grows).
    static Source from_file(const std::string &path);

private:
    bool append_locked(long long n);
    void loop();

    Sink sink_;
    Source source_;
    Plan plan_;
    std::atomic<long long> size_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> done_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread th_;
};

} // namespace vd3ct

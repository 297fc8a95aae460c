// GrowingFile (growing_file.h): a file appended to on a schedule.
#include "growing_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "vd3c_fake/fake_api.h"

namespace vd3ct {

GrowingFile::GrowingFile(Sink sink, Source source, Plan plan)
    : sink_(std::move(sink)), source_(std::move(source)), plan_(plan)
{
    if (plan_.step < 1)
        plan_.step = 1;
}

GrowingFile::~GrowingFile()
{
    stop();
    if (th_.joinable())
        th_.join();
}

bool GrowingFile::append_locked(long long n)
{
    long long at = size_.load();
    if (n > plan_.end - at)
        n = plan_.end - at;
    if (n <= 0)
        return true;
    std::vector<unsigned char> buf((size_t)n);
    if (!source_(at, buf.size(), buf.data()) || !sink_(at, buf.data(), buf.size())) {
        failed_ = true;
        return false;
    }
    size_.store(at + n);
    return true;
}

bool GrowingFile::append(long long n)
{
    std::lock_guard<std::mutex> g(mu_);
    return append_locked(n);
}

bool GrowingFile::run()
{
    if (!append(plan_.start))
        return false;
    th_ = std::thread([this] { loop(); });
    return true;
}

void GrowingFile::loop()
{
    while (!stop_.load() && size_.load() < plan_.end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(plan_.interval_ms));
        if (stop_.load() || !append(plan_.step))
            break;
    }
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    cv_.notify_all();
}

void GrowingFile::stop() { stop_ = true; }

bool GrowingFile::wait(int timeout_ms)
{
    if (th_.joinable()) {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return done_.load(); });
    }
    return size_.load() >= plan_.end && !failed_.load();
}

std::vector<unsigned char> GrowingFile::bytes(long long off, size_t n) const
{
    std::vector<unsigned char> v(n);
    if (!source_(off, n, v.data()))
        v.clear();
    return v;
}

GrowingFile::Sink GrowingFile::host_file(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto keep = std::shared_ptr<int>(new int(fd), [](int *p) {
        if (*p >= 0)
            close(*p);
        delete p;
    });
    return [keep](long long off, const unsigned char *p, size_t n) {
        if (*keep < 0)
            return false;
        while (n > 0) {
            ssize_t k = pwrite(*keep, p, n, off);
            if (k <= 0)
                return false;
            p += k;
            n -= (size_t)k;
            off += k;
        }
        return true;
    };
}

GrowingFile::Sink GrowingFile::fake_file(const std::string &share, const std::string &path,
                                         long long mtime0)
{
    auto t = std::make_shared<long long>(mtime0);
    return [share, path, t](long long, const unsigned char *p, size_t n) {
        return vd3c_fake_append(share.c_str(), path.c_str(), p, n, ++*t) == 0;
    };
}

GrowingFile::Source GrowingFile::pattern(unsigned seed)
{
    return [seed](long long off, size_t n, unsigned char *out) {
        for (size_t i = 0; i < n; i++) {
            unsigned long long x = (unsigned long long)(off + (long long)i) * 0x9E3779B97F4A7C15ull ^ seed;
            x ^= x >> 29;
            out[i] = (unsigned char)(x ^ (x >> 17));
        }
        return true;
    };
}

GrowingFile::Source GrowingFile::from_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    auto keep = std::shared_ptr<int>(new int(fd), [](int *p) {
        if (*p >= 0)
            close(*p);
        delete p;
    });
    return [keep](long long off, size_t n, unsigned char *out) {
        size_t got = 0;
        while (*keep >= 0 && got < n) {
            ssize_t k = pread(*keep, out + got, n - got, off + (long long)got);
            if (k <= 0)
                break;
            got += (size_t)k;
        }
        return got == n;
    };
}

} // namespace vd3ct

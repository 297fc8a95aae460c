#include "memscan.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace vd3ct {

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr size_t kMapsText = 1 << 20;
constexpr size_t kMaxRegions = 16384;

struct Region {
    uintptr_t lo, hi;
};

// Takes p by reference and leaves it on the first character that is not a lowercase hex digit:
// "7f1a-" yields 0x7f1a with p on the '-'. No digits at all yields 0.
uintptr_t hex_at(const char *&p)
{
    uintptr_t v = 0;
    for (;; p++) {
        char c = *p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            return v;
        v = v * 16 + (uintptr_t)d;
    }
}

/* The writable regions, parsed from /proc/self/maps into out (at most cap)
 * without allocating: a scan must not hand freed memory it is about to read
 * back to the allocator. text is a buffer of tcap bytes for the file. */
size_t writable_regions(char *text, size_t tcap, Region *out, size_t cap)
{
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t n = 0;
    for (ssize_t r; n + 1 < tcap && (r = read(fd, text + n, tcap - 1 - n)) > 0;)
        n += (size_t)r;
    close(fd);
    text[n] = 0;
    size_t k = 0;
    for (const char *p = text; *p && k < cap;) {
        const char *eol = strchr(p, '\n');
        if (!eol)
            eol = p + strlen(p);
        Region r;
        r.lo = hex_at(p);
        if (*p == '-')
            p++;
        r.hi = hex_at(p);
        bool rw = p + 2 < eol && p[1] == 'r' && p[2] == 'w';
        bool special = false;
        for (const char *name : {"[vvar]", "[vsyscall]", "[vdso]"}) {
            const char *f = strstr(p, name);
            if (f && f < eol)
                special = true;
        }
        /* A writable mapping of terabytes is AddressSanitizer's shadow
         * (bookkeeping only, reserved without backing): left out. */
        bool huge = static_cast<uint64_t>(r.hi - r.lo) > (UINT64_C(1) << 32);
        if (rw && !special && !huge && r.hi > r.lo)
            out[k++] = r;
        p = *eol ? eol + 1 : eol;
    }
    return k;
}

// Errs towards true: a chunk is passed over only when mincore answered and reported none of its
// pages resident.
bool resident(uintptr_t a, size_t n)
{
    static unsigned char vec[(1 << 20) / 4096 + 2];
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || (n + (size_t)page - 1) / (size_t)page > sizeof vec)
        return true;
    uintptr_t lo = a & ~((uintptr_t)page - 1);
    if (mincore((void *)lo, a + n - lo, vec) != 0)
        return true; // unknown: read it
    // Counts from the rounded-down start: with 4096-byte pages, a = 0x1800 and n = 0x1000 touch
    // two pages, not one.
    for (size_t i = 0; i < (a + n - lo + (size_t)page - 1) / (size_t)page; i++)
        if (vec[i] & 1)
            return true;
    return false;
}

/* Where /proc/self/mem holds the byte at address a: at a + offset. Natively
 * the offset is 0. Under qemu-user the addresses a program sees are the
 * guest's, and the emulator passes /proc/self/mem and the pread offset to
 * the kernel untranslated, so the file shows the emulator's own address
 * space, in which the guest's memory sits at the guest base: 0 for an
 * aarch64 guest on this x86-64 host, one page (0x1000) for an armhf guest.
 * Found by reading a page of the caller's own (probe, of probe_n bytes)
 * back at successive page offsets; -1 when none within 64 MiB matches. */
long long mem_offset(int fd, uint8_t *probe, size_t probe_n, uint8_t *got)
{
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return -1;
    for (size_t i = 0; i < probe_n; i++)
        probe[i] = (uint8_t)(0xA5 ^ (i * 151) ^ ((uintptr_t)probe >> 12) ^ (uintptr_t)getpid());
    for (long long off = 0; off <= (64ll << 20); off += page) {
        ssize_t r = pread(fd, got, probe_n, (off_t)((uintptr_t)probe + (uintptr_t)off));
        if (r == (ssize_t)probe_n && memcmp(got, probe, probe_n) == 0)
            return off;
    }
    return -1;
}

bool skipped(uintptr_t a, const std::vector<std::pair<const void *, size_t>> &skip)
{
    for (const auto &s : skip) {
        uintptr_t lo = (uintptr_t)s.first;
        if (a >= lo && a < lo + s.second)
            return true;
    }
    return false;
}

} // namespace

SecretArea::SecretArea(size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return;
    base_ = (uint8_t *)p;
    size_ = bytes;
    scratch_n_ = kChunk + 4096 + kMapsText + kMaxRegions * sizeof(Region);
    // With 16-byte Regions the scratch takes 2363392 bytes, leaving 1830912 of a 4 MiB area for
    // callers. An area without 64 KiB to spare gets no scratch, and count_copies then refuses to
    // run.
    scratch_ = bytes > scratch_n_ + 65536 ? base_ + size_ - scratch_n_ : nullptr;
}

SecretArea::~SecretArea()
{
    if (!base_)
        return;
    // volatile keeps the compiler from dropping these stores as dead ahead of the munmap.
    volatile uint8_t *v = base_;
    for (size_t i = 0; i < size_; i++)
        v[i] = 0;
    munmap(base_, size_);
}

// Hands out space front to back and takes none back before the destructor. Sizes are rounded up to
// keep results 16-byte aligned, so n = 20 advances used_ by 32. The limit ends at the scratch,
// which a scan overwrites.
uint8_t *SecretArea::bytes(size_t n)
{
    size_t limit = scratch_ ? (size_t)(scratch_ - base_) : size_;
    if (!base_ || n > limit - used_)
        return nullptr;
    uint8_t *p = base_ + used_;
    used_ += (n + 15) & ~(size_t)15;
    memset(p, 0, n);
    return p;
}

// Measures first, then joins the parts directly in the area, so no joined copy passes through the
// heap.
char *SecretArea::text(const std::vector<const char *> &parts)
{
    size_t n = 0;
    for (const char *s : parts)
        n += strlen(s);
    char *p = (char *)bytes(n + 1);
    if (!p)
        return nullptr;
    size_t o = 0;
    for (const char *s : parts) {
        memcpy(p + o, s, strlen(s));
        o += strlen(s);
    }
    p[o] = 0;
    return p;
}

uint8_t *SecretArea::utf16le(const char *s, size_t *n)
{
    size_t k = strlen(s);
    uint8_t *p = bytes(2 * k);
    if (!p)
        return nullptr;
    // Fills only the low bytes, since bytes() already zeroed the high ones: "ab" becomes 61 00 62
    // 00 with *n = 4.
    for (size_t i = 0; i < k; i++)
        p[2 * i] = (uint8_t)s[i];
    *n = 2 * k;
    return p;
}

size_t SecretArea::count_copies(const uint8_t *needle, size_t n,
                                const std::vector<std::pair<const void *, size_t>> &skip,
                                std::vector<uintptr_t> *where)
{
    if (!scratch_ || n == 0 || n > 4096)
        return (size_t)-1;
    int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return (size_t)-1;
    char *maps = (char *)scratch_ + kChunk + 4096;
    Region *regions = (Region *)(maps + kMapsText);
    size_t nreg = writable_regions(maps, kMapsText, regions, kMaxRegions);
    /* The probe sits in the area (left out of the count) and is read back
     * into the chunk buffer, both wiped before the scan reads anything. */
    long long shift = mem_offset(fd, scratch_ + kChunk, 64, scratch_);
    memset(scratch_, 0, kChunk + 64);
    if (shift < 0) {
        close(fd);
        return (size_t)-1;
    }
    size_t hits = 0;
    for (size_t ri = 0; ri < nreg; ri++) {
        const Region &r = regions[ri];
        uintptr_t a = r.lo;
        while (a < r.hi) {
            size_t want = r.hi - a < kChunk ? r.hi - a : kChunk;
            // Overlap the next chunk by n - 1 bytes so no match is cut.
            size_t take = want + (a + want < r.hi ? n - 1 : 0);
            if (take > r.hi - a)
                take = r.hi - a;
            // Pages never touched read as zeros: a chunk without a resident
            // page holds nothing and is skipped unread.
            if (!resident(a, want)) {
                a += want;
                continue;
            }
            ssize_t got = pread(fd, scratch_, take, (off_t)(a + (uintptr_t)shift));
            if (got <= 0) {
                a += 4096; // an unreadable page (a guard page, say)
                continue;
            }
            for (size_t i = 0; i + n <= (size_t)got; i++) {
                if (scratch_[i] != needle[0] || memcmp(scratch_ + i, needle, n) != 0)
                    continue;
                uintptr_t at = a + i;
                if (i >= want || skipped(at, skip) || (at >= (uintptr_t)base_ && at < (uintptr_t)base_ + size_))
                    continue;
                hits++;
                if (where)
                    where->push_back(at);
            }
            memset(scratch_, 0, (size_t)got);
            a += (size_t)got < want ? (size_t)got : want;
        }
    }
    close(fd);
    return hits;
}

// Looks addresses up in the mappings as they are now, not as they were during the scan; one that
// no longer falls in a mapping prints "?".
std::string SecretArea::describe(const std::vector<uintptr_t> &where)
{
    std::string out;
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> lines;
    for (std::string l; std::getline(maps, l);)
        lines.push_back(l);
    for (uintptr_t a : where) {
        char head[64];
        snprintf(head, sizeof head, "0x%llx in ", (unsigned long long)a);
        std::string name = "?";
        for (const std::string &l : lines) {
            const char *p = l.c_str();
            uintptr_t lo = hex_at(p);
            if (*p == '-')
                p++;
            uintptr_t hi = hex_at(p);
            if (a >= lo && a < hi)
                name = l;
        }
        out += head + name + "\n";
    }
    return out;
}

} // namespace vd3ct

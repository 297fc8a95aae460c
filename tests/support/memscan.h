// Secret scans of the test process's own memory, for the tests that check
// that no copy of a password survives where it should not.
//
// SecretArea is one private anonymous mapping for everything the test itself
// must hold that contains the secret (the password, the documents carrying
// it, the needles of the scan, the scan's read buffer). count_copies reads
// every writable private region listed in /proc/self/maps through
// /proc/self/mem, skipping the area and any ranges the caller names (a peer's
// own table, say), and counts the places where needle occurs. The area is
// wiped and unmapped by its destructor. Under qemu-user, whose
// /proc/self/mem shows the emulator's address space (the guest's memory at
// the guest base), the scan finds that offset first with a probe of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vd3ct {

class SecretArea {
public:
    explicit SecretArea(size_t bytes = 4 << 20);
    ~SecretArea();
    SecretArea(const SecretArea &) = delete;
    SecretArea &operator=(const SecretArea &) = delete;

    // A NUL-terminated copy of the concatenated parts inside the area.
    char *text(const std::vector<const char *> &parts);
    // The UTF-16LE form of an ASCII/UTF-8 text (no terminator) inside the
    // area; *n receives its length.
    uint8_t *utf16le(const char *s, size_t *n);
    // n bytes of the area, zeroed.
    uint8_t *bytes(size_t n);

    const void *base() const { return base_; }
    size_t size() const { return size_; }

    // Places where needle[0..n) occurs in the writable memory of the process
    // outside the area and outside skip. Each hit's address goes to *where
    // when given.
    size_t count_copies(const uint8_t *needle, size_t n,
                        const std::vector<std::pair<const void *, size_t>> &skip = {},
                        std::vector<uintptr_t> *where = nullptr);
    // What count_copies found, as text: the address and the mapping name.
    static std::string describe(const std::vector<uintptr_t> &where);

private:
    uint8_t *base_ = nullptr;
    size_t size_ = 0;
    size_t used_ = 0;
    uint8_t *scratch_ = nullptr;
    size_t scratch_n_ = 0;
};

} // namespace vd3ct

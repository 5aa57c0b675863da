/*
 * Guards secrets in memory in three ways: buffers from libsodium's allocator with one owner each,
 * a lock on the whole process's memory, and wipes of stack that finished calls have used. A failed
 * allocation does not throw but leaves a null buffer of size 0, so Valid() comes before any write.
 */
#include "base/secure_bytes.h"

#include <linux/capability.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string.h>
#include <utility>

namespace torbixd {

// The size depends on the pointer, so m_pBytes must be declared before m_nBytes.
SecureBytes::SecureBytes(std::size_t nBytes)
    : m_pBytes(static_cast<std::uint8_t*>(sodium_malloc(nBytes))),
      m_nBytes(m_pBytes != nullptr ? nBytes : 0) {}

SecureBytes::SecureBytes(std::span<const std::uint8_t> bytes) : SecureBytes(bytes.size()) {
    // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
    if (Valid() && !bytes.empty()) {
        std::memcpy(m_pBytes, bytes.data(), bytes.size());
    }
}

SecureBytes::~SecureBytes() {
    sodium_free(m_pBytes); // wipes first; null is allowed
}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : m_pBytes(std::exchange(other.m_pBytes, nullptr)), m_nBytes(std::exchange(other.m_nBytes, 0)) {
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
    // Without this test a self-move would free the very buffer it should keep.
    if (this != &other) {
        sodium_free(m_pBytes);
        m_pBytes = std::exchange(other.m_pBytes, nullptr);
        m_nBytes = std::exchange(other.m_nBytes, 0);
    }
    return *this;
}

namespace {

bool MayLockWithoutLimit() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // Capabilities come in 32-bit words: CAP_IPC_LOCK is 14, so word 0, bit 14.
    return ::syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_IPC_LOCK / 32].effective & (1u << (CAP_IPC_LOCK % 32))) != 0;
}

} // namespace

std::string LockAllMemory() {
    rlimit limit{};
    ::getrlimit(RLIMIT_MEMLOCK, &limit);
    // Checked ahead of mlockall because MCL_FUTURE also covers later mappings, which would fail at
    // the limit long after this call succeeded.
    if (!MayLockWithoutLimit() && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < kLockNeededBytes) {
        return "no CAP_IPC_LOCK and a locked-memory limit of " + std::to_string(limit.rlim_cur) +
               " bytes";
    }
    // MCL_ONFAULT locks pages as they are first touched instead of loading every mapping at once.
    if (::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) {
        return std::string("mlockall: ") + std::strerror(errno);
    }
    return {};
}

namespace {

// Kept out of line so that the array gets a frame of its own, over the stack that earlier calls
// left behind.
template <std::size_t nBytes> __attribute__((noinline)) void WipeArea() {
    unsigned char area[nBytes];
    ::explicit_bzero(area, sizeof area);
    // The area is used, so that no compiler drops or shrinks it.
    asm volatile("" : : "r"(area) : "memory");
}

} // namespace

void WipeStackBelow(StackDepth depth) {
    switch (depth) {
    case StackDepth::Turn:
        WipeArea<static_cast<std::size_t>(StackDepth::Turn)>();
        break;
    case StackDepth::Deep:
        WipeArea<static_cast<std::size_t>(StackDepth::Deep)>();
        break;
    }
}

bool SecureBytes::SameAs(std::span<const std::uint8_t> other) const {
    // Sizes are compared openly, contents in constant time; two empty buffers are equal without a
    // pointer being read.
    return other.size() == m_nBytes &&
           (m_nBytes == 0 || sodium_memcmp(m_pBytes, other.data(), m_nBytes) == 0);
}

} // namespace torbixd

// Key material in libsodium's guarded allocation: locked in memory (never swapped), fenced
// by guard pages, and wiped when freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace torbixd {

class SecureBytes {
public:
    // nBytes of guarded memory; Valid() is false when none could be had.
    explicit SecureBytes(std::size_t nBytes);
    // A guarded copy of bytes.
    explicit SecureBytes(std::span<const std::uint8_t> bytes);
    ~SecureBytes();
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    bool Valid() const { return m_pBytes != nullptr; }
    std::uint8_t* Data() { return m_pBytes; }
    const std::uint8_t* Data() const { return m_pBytes; }
    std::size_t Size() const { return m_nBytes; }
    std::span<const std::uint8_t> Bytes() const { return {m_pBytes, m_nBytes}; }
    // Constant time, for keys of equal length.
    bool SameAs(std::span<const std::uint8_t> other) const;

private:
    std::uint8_t* m_pBytes = nullptr;
    std::size_t m_nBytes = 0;
};

// Locks every page the process has and will have (mlockall, pages locked as they are
// first touched), so that nothing of a key, the key derivation's work area included, is
// ever swapped out. Only done when the process may lock as much as a derivation takes
// (CAP_IPC_LOCK, or a locked-memory limit of at least kLockNeededBytes), since a lock on
// future pages would otherwise make that allocation fail. Empty when done, else why not.
inline constexpr std::size_t kLockNeededBytes = std::size_t{1} << 30;
std::string LockAllMemory();

// How far below the caller's frame the stack is wiped: as deep as what it called may have
// gone. A turn of the event loop reads into the heap, and its deepest, a key command on any
// engine, went about 10 KiB down: Turn is three times that. Deep is for what goes further
// or was not measured: a key derivation (libsodium's calls), a finished job handed over.
enum class StackDepth : std::size_t { Turn = 32 * 1024, Deep = 256 * 1024 };

// Wipes that much of the stack below the caller's frame: what the calls it made left
// there (a decoded request, registers spilled) holds no key bytes once the caller goes on.
void WipeStackBelow(StackDepth depth);

// Wipes the stack below the frame it lives in when that scope ends, however it ends; given
// a flag, only when the flag is set by then.
class StackWipe {
public:
    explicit StackWipe(StackDepth depth) : m_depth(depth) {}
    StackWipe(StackDepth depth, const bool& bNeeded) : m_depth(depth), m_pbNeeded(&bNeeded) {}
    ~StackWipe() {
        if (m_pbNeeded == nullptr || *m_pbNeeded) {
            WipeStackBelow(m_depth);
        }
    }
    StackWipe(const StackWipe&) = delete;
    StackWipe& operator=(const StackWipe&) = delete;

private:
    StackDepth m_depth;
    const bool* m_pbNeeded = nullptr;
};

} // namespace torbixd

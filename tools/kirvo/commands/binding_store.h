// The bindings directory: one file per binding, a Clevis JWE of the key, named by the
// binding. /etc/kirvo/bindings unless KIRVO_BINDINGS_DIR names another; the directory is
// the user's own and shut to everyone else (0700), each binding 0600, written whole or
// not at all.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kirvo_cli {

constexpr std::size_t kMaxBindingNameBytes = 64;
constexpr std::size_t kMaxBindingBytes = 1 << 20;

// Why the name cannot name a binding, or none: 1 to 64 letters, digits, '.', '_', '-',
// '+' or '@', not starting with '.' or '-', so that it stays one plain file in the
// directory and reads as a name in a log.
std::optional<std::string> BadBindingName(const std::string& sName);

class BindingStore {
public:
    // The directory, made (with /etc/kirvo) when bCreate, else one with no bindings where
    // there is none yet; why not, where it cannot be opened, is not a directory, or is
    // not the user's and shut to others.
    static std::variant<BindingStore, std::string> Open(bool bCreate);
    BindingStore(BindingStore&& other) noexcept;
    BindingStore& operator=(BindingStore&&) = delete;
    ~BindingStore();

    const std::string& Dir() const { return m_sDir; }
    std::string PathOf(const std::string& sName) const { return m_sDir + "/" + sName; }
    bool Has(const std::string& sName) const;
    // The names of the bindings, sorted; files whose names no binding has are passed over.
    std::vector<std::string> Names() const;
    // The binding's bytes, or why not in sWhy.
    std::optional<std::string> Read(const std::string& sName, std::string& sWhy) const;
    // Written to a temporary file in the directory, synced, and renamed over the name (or
    // only where the name is free, unless bReplace); why not, or none.
    std::optional<std::string> Write(const std::string& sName, const std::string& sBytes,
                                     bool bReplace) const;
    std::optional<std::string> Remove(const std::string& sName) const;

private:
    BindingStore(std::string sDir, int nDir) : m_sDir(std::move(sDir)), m_nDir(nDir) {}
    std::string m_sDir;
    int m_nDir;
};

} // namespace kirvo_cli

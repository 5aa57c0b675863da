// The back ends that encrypt, each on a fresh filesystem of a kind it serves, mounted on
// the test's work folder in the program's private mount namespace: fscrypt on an ext4
// image made with the encrypt feature, gocryptfs on tmpfs and on xfs and btrfs images.
// Each volume lets a test look beneath the back end: at the filesystem's raw bytes and at
// the marks the back end leaves of its covers. And the trees the tests convert.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <set>
#include <string>

namespace standin_test {

struct Engine {
    const char* pszBackend; // torbixd's --backend
    const char* pszFilesystem;
};

// "fscrypt_ext4", for the names of the tests.
std::string EngineName(const testing::TestParamInfo<Engine>& info);
// The same in GoogleTest's messages, which would show the pointers' bytes.
void PrintTo(const Engine& engine, std::ostream* pOut);

class EncryptingVolume {
public:
    // A fresh filesystem for the engine mounted on the existing folder sDir, its image at
    // sImage if it has one; null, with why in sWhyNot, when this machine cannot make it.
    static std::unique_ptr<EncryptingVolume> Make(const Engine& engine, const std::string& sDir,
                                                  const std::string& sImage, std::string& sWhyNot);
    virtual ~EncryptingVolume() = default;

    // Whether the filesystem's bytes hold the text, once written out.
    virtual bool Holds(const std::string& sText) const = 0;
    // Whether Holds sees the bytes of plain files too: tmpfs has no image, and there only
    // the cipher files are searched.
    virtual bool SeesPlainFiles() const = 0;
    // Whether a converted file's old bytes may stay in freed blocks: btrfs writes the
    // scrub's zeros to new blocks, and the old ones keep the words until used again.
    virtual bool KeepsFreedBlocks() const = 0;
    // How many entries a locked folder lists that holds nPlain, each under a cipher name:
    // fscrypt's as many; gocryptfs's placeholder, its cipher folder, also its
    // gocryptfs.conf and gocryptfs.diriv.
    virtual std::size_t LockedEntries(std::size_t nPlain) const = 0;
    // Whether a locked folder's files fail to open (fscrypt: ENOKEY); gocryptfs's show
    // their ciphertext.
    virtual bool LockedFilesFailToOpen() const = 0;
    // What a file made in a locked folder fails with: fscrypt's ENOKEY, the placeholder's
    // EROFS.
    virtual int LockedWriteError() const = 0;
    // How many folders the back end's own marks on the volume say are covered: fscrypt's
    // policies, gocryptfs's cipher folders.
    virtual std::size_t CoverMarks() const = 0;
};

// The names at the volume's root but those of the filesystem and of the back ends' own
// stores (lost+found, the gocryptfs covers folder): what the user has there, and any spare
// or copy a conversion left.
std::set<std::string> UserNames(const std::string& sVolume);

// Whether the state directory still holds a conversion's journal.
bool HoldsAJournal(const std::string& sState);

// A tree with files, folders, a link and a hard link, each file with its own words, and
// "the secret words, 3a9d" in sub/deeper/secret.txt.
void MakeTree(const std::string& sTop, int nFiles);

// The tree as its user sees it, without access times, which reading it to check it moves,
// without the user blob fscrypt keeps on a covered folder, and without the second showing
// of each ACL that xfs gives.
std::string Manifest(const std::string& sTop);

std::string ReadAll(const std::string& sPath);

} // namespace standin_test

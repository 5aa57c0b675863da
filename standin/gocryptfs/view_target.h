// What converting a folder that holds files means on a gocryptfs volume. A cover copies
// the tree into the view of a new cipher folder mounted on the hidden sibling, unmounts
// that view (gocryptfs has then written all to the cipher folder), and once the sibling,
// now the empty folder that names the cipher folder, is swapped in, mounts the view over
// the folder. An uncover copies from the view over the folder into a plain sibling,
// unmounts the view (refused while files are open in it), finds the cipher folder
// unchanged, and swaps the copy in for the folder beneath; the cipher folder goes at the
// end. The engine (conversion/) does the rest.
#pragma once

#include "base/secure_bytes.h"
#include "conversion/conversion.h"
#include "conversion/tree_snapshot.h"
#include "gocryptfs/cover_store.h"
#include "gocryptfs/views.h"

#include <string>

namespace torbixd {

inline constexpr const char* kGocryptfsEngine = "gocryptfs";

struct ViewPlace {
    int nVolumeRoot;
    std::string sVolumePath; // the volume's mount point, without its last '/'
    std::string sCoversPath; // the covers folder's path, with its last '/'
    const CoverStore* pStore;
    ViewRecords* pRecords;
    std::string sFolder; // below the volume root, "/a/b"
    uid_t nClient;       // who asked: what it is told of other users' processes is a count
    PausePoint pause{};  // for tests, at each view's mount (ViewSpot)
};

class ViewTarget final : public ConversionTarget {
public:
    // A running conversion's, with the cipher folder of the cover (made already, empty, for
    // a cover) and the key that opens it.
    ViewTarget(Operation operation, ViewPlace place, std::string sCipher, const SecureBytes& key);
    // Recovery's: the cipher folder is found from the folders that name it.
    ViewTarget(Operation operation, ViewPlace place);

    const char* Engine() const override { return kGocryptfsEngine; }
    bool SourceIsEntry() const override { return m_operation == Operation::Cover; }
    // gocryptfs 2.3 refuses every attribute on a symbolic link (EPERM).
    bool KeepsLinkAttributes() const override { return false; }
    // gocryptfs keeps a view's own attributes in its cipher folder, enciphered, as it is
    // written through the view; its ACLs in the clear, which OpenCopy gives.
    bool GivesTopAttributesInTheCopy() const override { return true; }
    UniqueFd OpenSource(int nParent, const std::string& sName) override;
    Result<void> CheckSource(int nSource) override;
    Result<void> PrepareSibling(int nSibling) override;
    Result<UniqueFd> OpenDestination(int nSibling, const std::string& sSibling) override;
    Result<void> CloseDestination() override;
    Result<void> ReleaseSource() override;
    void RestoreSource(const ConversionLog& log) override;
    Result<void> OpenCopy(int nOld, int nNew) override;
    void Opened(const ConversionLog& log) override;
    MessageResult<void> TakeAwayLeftovers(const Journal& journal) override;
    void Ended(bool bConverted) override;

private:
    std::string PathBelow(const std::string& sName) const;

    Operation m_operation;
    ViewPlace m_place;
    std::string m_sCipher; // empty at recovery
    SecureBytes m_key;
    std::string m_sFolderPath;
    std::string m_sHiddenView; // the sibling below the root while a view is mounted there
    bool m_bViewGone = false;  // an uncover's view over the folder, unmounted
    UniqueFd m_cipher;
    Snapshot m_cipherBefore;
};

// What the covered folder showed is what the view's root shows: the cipher folder's owner,
// group, mode and times.
Result<void> GiveTop(int nFrom, int nTo);

// Mounts the view of the cipher folder sCipher on place's folder, opened below the volume's
// root and found to name that cipher folder: one moved away while locked, or another put in
// its place, is not this cover's. The folder's placeholder goes first; a view that does not
// come up leaves the folder locked under a placeholder again.
Result<void> MountCover(const ViewPlace& place, const std::string& sCipher, const SecureBytes& key);

} // namespace torbixd

// torbixd's command line, GNU style, and the mounts it attaches by default.
#include "service/options.h"
#include "service/user_mounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using torbixd::Options;

// Builds an argument vector as main would get it, with the program name first. The strings are
// taken by value because argv needs writable char pointers into them; those pointers last only for
// this call.
torbixd::MessageResult<torbixd::Invocation> Parse(std::vector<std::string> arguments) {
    // Must come before the pointers are taken: inserting moves the strings, and a short string
    // keeps its text inside the object, so earlier pointers would dangle.
    arguments.insert(arguments.begin(), "torbixd");
    std::vector<char*> argv;
    for (std::string& sArgument : arguments) {
        argv.push_back(sArgument.data());
    }
    // The closing null is not counted: Parse({"-h"}) passes an argc of 2 with three pointers.
    argv.push_back(nullptr);
    return torbixd::ParseOptions(static_cast<int>(arguments.size()), argv.data(), "/run/kirvo");
}

// False for a parse error as well as for another alternative, so once it holds, std::get<T> cannot
// throw.
template <typename T> bool Is(const torbixd::MessageResult<torbixd::Invocation>& parsed) {
    return parsed && std::holds_alternative<T>(*parsed);
}

TEST(TorbixdOptions, BothFormsOfAValue) {
    const auto parsed = Parse({"--device-dir=/tmp/d", "--state-dir", "/tmp/s", "--volume=/a",
                               "--volume", "/b", "--group=kirvo", "--backend=records"});
    ASSERT_TRUE(Is<Options>(parsed)) << parsed.error();
    const Options& options = std::get<Options>(*parsed);
    EXPECT_EQ(options.sDeviceDirectory, "/tmp/d");
    EXPECT_EQ(options.sStateDirectory, "/tmp/s");
    // A repeated --volume adds to the list in command-line order, whichever form each one uses.
    EXPECT_EQ(options.volumes, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(options.group, "kirvo");
    EXPECT_EQ(options.backend, torbixd::BackendChoice::Records);
}

TEST(TorbixdOptions, BackendChoices) {
    using torbixd::BackendChoice;
    // The empty list shows that auto is the default. In the last case the later --backend wins,
    // where a second --volume would add.
    const std::vector<std::pair<std::vector<std::string>, BackendChoice>> cases{
        {{}, BackendChoice::Auto},
        {{"--backend", "auto"}, BackendChoice::Auto},
        {{"--backend", "fscrypt"}, BackendChoice::Fscrypt},
        {{"--backend=records"}, BackendChoice::Records},
        {{"--backend", "fscrypt", "--backend", "records"}, BackendChoice::Records},
    };
    for (const auto& [arguments, expected] : cases) {
        const auto parsed = Parse(arguments);
        // Ends the whole test at the first failing case, since std::get on the next line would
        // throw without an Options.
        ASSERT_TRUE(Is<Options>(parsed)) << testing::PrintToString(arguments);
        EXPECT_EQ(std::get<Options>(*parsed).backend, expected)
            << testing::PrintToString(arguments);
    }
}

TEST(TorbixdOptions, DefaultsHelpAndVersion) {
    const auto plain = Parse({});
    ASSERT_TRUE(Is<Options>(plain));
    // This default is the third argument Parse hands to ParseOptions; the state directory's
    // default comes from ParseOptions itself.
    EXPECT_EQ(std::get<Options>(*plain).sDeviceDirectory, "/run/kirvo");
    EXPECT_EQ(std::get<Options>(*plain).sStateDirectory, "/var/lib/torbixd");
    EXPECT_TRUE(Is<torbixd::ShowHelp>(Parse({"-h"})));
    // Help wins even after a valid option.
    EXPECT_TRUE(Is<torbixd::ShowHelp>(Parse({"--volume=/a", "--help"})));
    EXPECT_TRUE(Is<torbixd::ShowVersion>(Parse({"--version"})));
}

TEST(TorbixdOptions, UsageErrors) {
    // The whole message is compared, so wording counts. An unknown option is named without its
    // value, an empty value counts as a missing one, and after "--" even "--volume=/a" is a plain
    // argument, which torbixd does not take.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--bogus=1"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--volume"}, "option '--volume' needs a value"},
        {{"--volume="}, "option '--volume' needs a value"},
        {{"--backend=magic"}, "--backend takes auto, fscrypt, gocryptfs or records, not magic"},
        {{"--backend", "ext4"}, "--backend takes auto, fscrypt, gocryptfs or records, not ext4"},
        {{"--backend"}, "option '--backend' needs a value"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--", "--volume=/a"}, "unexpected argument '--volume=/a'"},
    };
    for (const auto& [arguments, sWhy] : cases) {
        const auto parsed = Parse(arguments);
        // Asserted first because error() may only be read when there is no value. Printing front()
        // needs a non-empty list, so a case without arguments does not belong in this table.
        ASSERT_FALSE(parsed) << arguments.front();
        EXPECT_EQ(parsed.error(), sWhy);
    }
}

TEST(TorbixdDefaultVolumes, OnlyMountsThatCanHoldUsersFolders) {
    struct Case {
        const char* pszSource;
        const char* pszFsType;
        bool bAttached;
    };
    const std::vector<Case> cases{
        {"/dev/nvme0n1p2", "ext4", true},
        {"/dev/mapper/vg-home", "xfs", true},
        {"/dev/sdb1", "btrfs", true},
        {"fileserver:/export", "nfs4", true},
        {"//nas/share", "cifs", true},
        {"tmpfs", "tmpfs", true},
        {"proc", "proc", false},
        {"sysfs", "sysfs", false},
        {"cgroup2", "cgroup2", false},
        {"cgroup", "cgroup", false},
        {"udev", "devtmpfs", false},
        {"devpts", "devpts", false},
        {"mqueue", "mqueue", false},
        {"securityfs", "securityfs", false},
        {"debugfs", "debugfs", false},
        {"tracefs", "tracefs", false},
        {"bpf", "bpf", false},
        {"hugetlbfs", "hugetlbfs", false},
        {"systemd-1", "autofs", false},
        {"overlay", "overlay", false},
    };
    // The target stays the same for each case, so only the source and the type can change the
    // answer.
    for (const Case& c : cases) {
        kirvo::platform::MountEntry mount;
        mount.sTarget = "/srv/x";
        mount.sSource = c.pszSource;
        mount.sFsType = c.pszFsType;
        EXPECT_EQ(torbixd::CanHoldUserFolders(mount), c.bAttached) << c.pszFsType;
    }
    // Where it is mounted counts too: nothing in the kernel's trees.
    const std::vector<std::pair<const char*, bool>> places{
        {"/sys/fs/cgroup", false}, {"/proc/fs/x", false}, {"/sys", false},
        {"/system", true},         {"/dev/shm", true},    {"/run/user/1000", true},
    };
    // The first table accepts tmpfs, so here the target alone decides. "/system" is accepted while
    // "/sys" is not: the match is on whole path components, not on leading text.
    for (const auto& [pszTarget, bAttached] : places) {
        kirvo::platform::MountEntry mount;
        mount.sTarget = pszTarget;
        mount.sSource = "tmpfs";
        mount.sFsType = "tmpfs";
        EXPECT_EQ(torbixd::CanHoldUserFolders(mount), bAttached) << pszTarget;
    }
}

} // namespace

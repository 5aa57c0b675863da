/*
 * Runs tables of literal folder names through three path helpers and compares each result with the
 * expected one; no folder is created on disk for them.
 */
#include "driver/folder_names.h"

#include <gtest/gtest.h>

namespace {

using torbixd::ParentOf;
using torbixd::Relative;
using torbixd::Within;

TEST(FolderNamesTest, RelativeAndParent) {
    const struct {
        const char* pszFolder;
        const char* pszRelative;
        const char* pszParent;
    } cases[] = {
        {"/", "", nullptr},
        {"/a", "a", "/"},
        {"/a/b", "a/b", "/a"},
        {"/a b/c.d", "a b/c.d", "/a b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Relative(c.pszFolder), c.pszRelative) << c.pszFolder;
        // Null stands only in the "/" row: ParentOf is not called for the root, so its answer
        // there is left open.
        if (c.pszParent != nullptr) {
            EXPECT_EQ(ParentOf(c.pszFolder), c.pszParent) << c.pszFolder;
        }
    }
}

// A name that merely starts with another's is not below it.
TEST(FolderNamesTest, WithinIsByWholeSteps) {
    const struct {
        const char* pszFolder;
        // A folder counts as within itself, and the order of the two matters: "/a" is within "/",
        // but "/" is not within "/a".
        const char* pszAround;
        bool bWithin;
    } cases[] = {
        {"/", "/", true},     {"/a", "/", true},      {"/a/b/c", "/", true}, {"/a", "/a", true},
        {"/a/b", "/a", true}, {"/a/b/c", "/a", true}, {"/ab", "/a", false},  {"/a", "/a/b", false},
        {"/", "/a", false},   {"/b/a", "/a", false},  {"/a.b", "/a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Within(c.pszFolder, c.pszAround), c.bWithin)
            << c.pszFolder << " in " << c.pszAround;
    }
}

} // namespace

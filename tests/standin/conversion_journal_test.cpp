/*
 * Pins the text form of a conversion journal in both directions: a formatted journal must match a
 * literal text byte for byte, and that text must parse back to an equal journal. One sample and
 * its literal are the base: the round trips vary the sample's step, and most damage cases vary the
 * literal. Texts written out in full cover what the sample cannot: a first step with no copy,
 * version 1, and fields that are wrong in themselves.
 */
#include "conversion/conversion_journal.h"

#include <gtest/gtest.h>

namespace {

using namespace torbixd;

// The same journal as Sample() in text, so a change to one needs the other and the end line
// changed too. In the folder a space becomes %20, the two bytes of é become %C3%A9 and the percent
// sign itself %25, while slashes stay. The sibling carries its number as 16 hex digits (1234 is
// 4d2), but old and new are decimal.
const std::string kText = "torbixd-conversion 2\n"
                          "volume Volume{6b1f0c2e-3d4a-4e5b-9c6d-7e8f9a0b1c2d}\n"
                          "engine gocryptfs\n"
                          "operation uncover\n"
                          "client 1000\n"
                          "folder /home/a%20b/%C3%A9t%25\n"
                          "sibling .torbixd-conversion-00000000000004d2\n"
                          "old 1234\n"
                          "new 5678\n"
                          "step copying\n"
                          "end 5d825a2f\n";

Journal Sample() {
    Journal journal;
    journal.sVolume = "Volume{6b1f0c2e-3d4a-4e5b-9c6d-7e8f9a0b1c2d}";
    journal.sEngine = "gocryptfs";
    journal.operation = Operation::Uncover;
    journal.nClient = 1000;
    // Raw bytes, since escaping is left to FormatJournal. The closing percent sign shows that a
    // literal one is not taken for the start of an escape when read back.
    journal.sFolder = "/home/a b/\xC3\xA9t%";
    // Takes the same number as nOld: the sibling is named after the old folder.
    journal.sSibling = SiblingName(1234);
    journal.nOld = 1234;
    journal.nNew = 5678;
    journal.step = Step::Copying;
    return journal;
}

TEST(ConversionJournal, IsWrittenAndReadExactly) {
    // Compared with a literal because a round trip alone would miss a mistake that writing and
    // reading share.
    EXPECT_EQ(FormatJournal(Sample()), kText);
    const auto parsed = ParseJournal(kText);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, Sample());
    // The name joins the volume and the old folder's number in hex, so journals of two folders on
    // one volume do not collide.
    EXPECT_EQ(JournalFileName(Sample()),
              "Volume{6b1f0c2e-3d4a-4e5b-9c6d-7e8f9a0b1c2d}-00000000000004d2.conversion");
}

TEST(ConversionJournal, EachStepIsReadBack) {
    // Listed by hand: a step added to the enum is not covered until it is added here.
    for (const Step step :
         {Step::Begin, Step::Copying, Step::Verified, Step::Swapped, Step::Undoing}) {
        // The new folder's number stays 5678 for each step, so Begin is read back with one set as
        // well; the next test has it at zero.
        Journal journal = Sample();
        journal.step = step;
        const auto parsed = ParseJournal(FormatJournal(journal));
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, journal);
    }
}

TEST(ConversionJournal, BeginHasNoCopyYet) {
    // A zero for new is accepted here because the step is begin; with step copying the same zero
    // is refused in the last test.
    const std::string text = "torbixd-conversion 2\nvolume V\nengine fscrypt\noperation cover\n"
                             "client 0\nfolder /d\nsibling .s\nold 7\nnew 0\nstep begin\n"
                             "end cc2fa1f4\n";
    const auto parsed = ParseJournal(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->step, Step::Begin);
}

// Its trees could be either engine's: it is left for an administrator, said so.
TEST(ConversionJournal, OneThatNamesNoEngineIsRefusedSayingWhy) {
    // This version has no client line either, so it differs from version 2 by two lines besides
    // the number.
    const auto parsed = ParseJournal("torbixd-conversion 1\nvolume V\noperation cover\n"
                                     "folder /d\nsibling .s\nold 7\nnew 0\nstep begin\n"
                                     "end 4bfb6765\n");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find("did not name the engine"), std::string::npos) << parsed.error();
}

TEST(ConversionJournal, AnythingElseIsDamage) {
    const auto replaced = [](const std::string& sFrom, const std::string& sTo) {
        std::string text = kText;
        // Replaces the first match only. Were sFrom no longer in kText, find would give npos and
        // replace would throw, so a stale case fails instead of testing the unchanged text.
        text.replace(text.find(sFrom), sFrom.size(), sTo);
        return text;
    };
    // The edited fields keep the old end line. "step swapped" is a valid step, for instance, and
    // is refused because the checksum was made for "step copying". Cutting three characters leaves
    // "end 5d825a", and cutting at "step" leaves whole lines but no end line.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"cut inside the end line", kText.substr(0, kText.size() - 3)},
        {"cut after a line", kText.substr(0, kText.find("step"))},
        {"checksum", replaced("end 5d825a2f", "end 5d825a28")},
        {"checksum in upper case", replaced("end 5d825a2f", "end 5D825A2F")},
        {"a changed step", replaced("step copying", "step swapped")},
        {"another version", replaced("conversion 2", "conversion 3")},
        {"no engine", replaced("engine gocryptfs\n", "")},
        {"a line too many", kText + "end 5d825a2f\n"},
    };
    for (const auto& [pszName, sText] : cases) {
        EXPECT_FALSE(ParseJournal(sText)) << pszName;
    }
}

TEST(ConversionJournal, FieldsAreCheckedUnderAGoodChecksum) {
    // Each text has an end value of its own, so that the field is what gets it refused. After
    // editing a field, work that value out again, or the case would pass on the checksum alone and
    // prove nothing. The client 4294967296 is one more than 32 bits hold, and "/d%2" lacks the
    // second digit of its escape.
    const std::pair<const char*, const char*> cases[] = {
        {"a copy without its folder", "torbixd-conversion 2\n"
                                      "volume V\n"
                                      "engine fscrypt\n"
                                      "operation cover\n"
                                      "client 0\n"
                                      "folder /d\n"
                                      "sibling .s\n"
                                      "old 7\n"
                                      "new 0\n"
                                      "step copying\n"
                                      "end 9e51dc5d\n"},
        {"a folder not from the root", "torbixd-conversion 2\n"
                                       "volume V\n"
                                       "engine fscrypt\n"
                                       "operation cover\n"
                                       "client 0\n"
                                       "folder d\n"
                                       "sibling .s\n"
                                       "old 7\n"
                                       "new 8\n"
                                       "step copying\n"
                                       "end 52f28f99\n"},
        {"a sibling elsewhere", "torbixd-conversion 2\n"
                                "volume V\n"
                                "engine fscrypt\n"
                                "operation cover\n"
                                "client 0\n"
                                "folder /d\n"
                                "sibling ../s\n"
                                "old 7\n"
                                "new 8\n"
                                "step copying\n"
                                "end 8c5f6b9a\n"},
        {"no such operation", "torbixd-conversion 2\n"
                              "volume V\n"
                              "engine fscrypt\n"
                              "operation move\n"
                              "client 0\n"
                              "folder /d\n"
                              "sibling .s\n"
                              "old 7\n"
                              "new 8\n"
                              "step copying\n"
                              "end 544e63af\n"},
        {"a uid past 32 bits", "torbixd-conversion 2\n"
                               "volume V\n"
                               "engine fscrypt\n"
                               "operation cover\n"
                               "client 4294967296\n"
                               "folder /d\n"
                               "sibling .s\n"
                               "old 7\n"
                               "new 8\n"
                               "step copying\n"
                               "end 10e53ab4\n"},
        {"a leading zero", "torbixd-conversion 2\n"
                           "volume V\n"
                           "engine fscrypt\n"
                           "operation cover\n"
                           "client 0\n"
                           "folder /d\n"
                           "sibling .s\n"
                           "old 07\n"
                           "new 8\n"
                           "step copying\n"
                           "end d283f7fd\n"},
        {"a cut escape", "torbixd-conversion 2\n"
                         "volume V\n"
                         "engine fscrypt\n"
                         "operation cover\n"
                         "client 0\n"
                         "folder /d%2\n"
                         "sibling .s\n"
                         "old 7\n"
                         "new 8\n"
                         "step copying\n"
                         "end 21a8fd56\n"},
    };
    for (const auto& [pszName, pszText] : cases) {
        // EXPECT rather than ASSERT, so one accepted text does not hide the cases after it.
        EXPECT_FALSE(ParseJournal(pszText)) << pszName;
    }
}

} // namespace

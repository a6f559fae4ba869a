// Normalization, canonical equivalence, grapheme clusters and lower-casing, with invalid UTF-8.
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Text.h"

namespace tarnwick::platform {
namespace {

// Checks the UTF-8 text functions against tables of input and expected bytes, mostly spelled as
// hex escapes so that the source's own encoding cannot alter them. The strings below give one
// character in precomposed and in combining form, or one visible character made of several code
// points, and the tests reuse them for composing, comparing, counting and cutting. One test calls
// the grapheme functions from eight threads, and one changes ICU's process-wide default locale and
// puts it back.
const std::string eAcute = "\xc3\xa9";           // é precomposed
const std::string eCombining = "e\xcc\x81";      // e + U+0301
const std::string aRing = "\xc3\x85";            // Å U+00C5
const std::string angstrom = "\xe2\x84\xab";     // U+212B ANGSTROM SIGN
const std::string replacement = "\xef\xbf\xbd";  // U+FFFD
// A flag is a pair of regional indicators of 4 bytes each, so it is 8 bytes long and one grapheme
// cluster. Two flags in a row are four indicators that must pair up as 2 + 2.
const std::string flagDE = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";
const std::string flagFR = "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";
// Three emoji held together by two zero-width joiners: 4 + 3 + 4 + 3 + 4 = 18 bytes that count as
// one character.
const std::string family =
    "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
// Three code points, 9 bytes in all, that compose to the single 3-byte syllable below and form one
// cluster even while decomposed.
const std::string hangulJamo = "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8";  // ᄀ ᅡ ᆨ
const std::string hangulSyllable = "\xea\xb0\x81";                      // 각

TEST(Text, ValidUTF8) {
    struct Case {
        std::string s;
        bool valid;
        std::string escaped;  // as escapingInvalidUTF8 shows it
    };
    const std::vector<Case> cases = {
        {"", true, ""},
        {"plain", true, "plain"},
        {eAcute + family, true, eAcute + family},
        {"\xff", false, "\\xFF"},
        {"a\xc3", false, "a\\xC3"},
        {"\xc0\xaf", false, "\\xC0\\xAF"},                    // overlong "/"
        {"\xed\xa0\x80", false, "\\xED\\xA0\\x80"},           // a surrogate
        {"\xf4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
        {"x\xfe" + eAcute + ".txt", false, "x\\xFE" + eAcute + ".txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUTF8(c.s), c.valid) << c.s;
        // Valid input must come back unchanged, and in a mixed string only the bad bytes are
        // escaped: the é after \xfe stays as it is.
        EXPECT_EQ(escapingInvalidUTF8(c.s), c.escaped) << c.s;
    }
}

TEST(Text, NfcComposes) {
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // "\xffb" would be read as one escape. In the last row two bytes of a cut-off three-byte
    // sequence give one U+FFFD, not two.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Report.pdf", "Report.pdf"},
        {"Caf" + eCombining, "Caf" + eAcute},
        {"Caf" + eAcute, "Caf" + eAcute},
        {"A\xcc\x8a", aRing},
        {angstrom, aRing},
        {hangulJamo, hangulSyllable},
        {"a\xff"
         "b",
         "a" + replacement + "b"},
        {"\xe2\x84", replacement},  // cut-off sequence at the end
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(nfc(in), want) << in;
    }
}

TEST(Text, CanonicalEquivalence) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // Invalid strings equal only themselves here. Comparing nfc results alone would not do, since
    // nfc turns different bad bytes into the same U+FFFD.
    const std::vector<Case> cases = {
        {eAcute, eCombining, true},
        {angstrom, "A\xcc\x8a", true},
        {hangulJamo, hangulSyllable, true},
        {"Docs", "docs", false},
        {eAcute, "e", false},
        {"Docs", "Docs/", false},
        {"a\xff", "a\xff", true},
        {"a\xff", "a\xfe", false},  // both would read as a + U+FFFD
        {"a\xff", "a" + replacement, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonicallyEquivalent(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // The swapped call checks that the order of the arguments makes no difference.
        EXPECT_EQ(canonicallyEquivalent(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(Text, GraphemeCountAndPrefix) {
    struct Case {
        std::string s;
        std::size_t count;
        std::size_t n;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"", 0, 3, ""},
        {"abc", 3, 2, "ab"},
        {"abc", 3, 0, ""},
        {"abc", 3, 9, "abc"},
        {eCombining + "x", 2, 1, eCombining},
        {flagDE + flagFR, 2, 1, flagDE},
        {family + "!", 2, 1, family},
        {"\r\nz", 2, 1, "\r\n"},
        {hangulJamo + "a", 2, 1, hangulJamo},
        {"\xff\xfe"
         "a",
         3, 2, "\xff\xfe"},  // each stray byte is one character, kept as it was
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(graphemeCount(c.s), c.count);
        EXPECT_EQ(graphemePrefix(c.s, c.n), c.prefix);
    }
}

TEST(Text, GraphemeSuffixNeverCutsACharacter) {
    struct Case {
        std::string s;
        std::size_t n;
        std::string suffix;
    };
    const std::vector<Case> cases = {
        {"", 3, ""},
        {"abc", 2, "bc"},
        {"abc", 0, ""},
        {"abc", 9, "abc"},
        {"x" + eCombining, 1, eCombining},
        {flagDE + flagFR, 1, flagFR},
        {"!" + family, 1, family},
        {"z\r\n", 1, "\r\n"},
        {"a\xff\xfe", 2, "\xff\xfe"},
        {"a" + hangulJamo, 1, hangulJamo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(graphemeSuffix(c.s, c.n), c.suffix);
    }
}

TEST(Text, PrefixWithinBytesNeverCutsACharacter) {
    struct Case {
        std::string s;
        std::size_t maxBytes;
        std::string prefix;
    };
    // The limit is in bytes, but the cut falls back to the last whole character. Two flags with a
    // limit of 12 end inside the second one (8 + 4), so 8 bytes remain; the family needs 18, so 17
    // leaves nothing; "x" and a decomposed é with a limit of 3 would lose the accent, so only "x"
    // is kept.
    const std::vector<Case> cases = {
        {"", 4, ""},
        {"abc", 9, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {eAcute + eAcute, 3, eAcute},
        {eAcute + eAcute, 4, eAcute + eAcute},
        {"x" + eCombining, 3, "x"},
        {flagDE + flagFR, 12, flagDE},
        {family, 17, ""},
        {"a\xff\xfe", 2, "a\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(prefixWithinBytes(c.s, c.maxBytes), c.prefix);
    }
}

// The suffix is counted from the end; it ends where the characters counted from the start end.
TEST(Text, GraphemeSuffixAgreesWithTheCountFromTheStart) {
    const std::string mixed = "ab" + eCombining + flagDE + "\r\n" + family + "\xff" + hangulJamo +
                              flagFR + "x" + eCombining + "\n\xe2\x82";
    const std::size_t count = graphemeCount(mixed);
    // Going one past count also covers a request for more characters than there are.
    for (std::size_t n = 0; n <= count + 1; ++n) {
        SCOPED_TRACE(n);
        // The suffix of n characters starts where the first count - n end. For n = count + 1 the
        // unsigned subtraction would wrap to a huge number and the prefix would be the whole
        // string, so from n = count on the skip is set to 0.
        const std::size_t skipped = n >= count ? 0 : graphemePrefix(mixed, count - n).size();
        EXPECT_EQ(graphemeSuffix(mixed, n), mixed.substr(skipped));
    }
}

TEST(Text, GraphemesFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // The three characters are the family, the flag and the decomposed é. Mismatches
                // are only counted here, and the one assertion runs on the main thread.
                if (graphemeCount(family + flagDE + eCombining) != 3 ||
                    graphemePrefix(flagDE + flagFR, 1) != flagDE) {
                    ++wrong;
                }
            }
        });
    }
    // The threads use wrong by reference, so they must end before it is read or goes out of scope;
    // destroying a thread that is still joinable would also end the program.
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong, 0);
}

TEST(Text, LowercasedIsLocaleFree) {
    // Lower-casing can change the length in bytes: İ takes 2 and its result 3. It also depends on
    // the neighbours, as the Σ that ends a word gets a form of its own.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"README.TXT", "readme.txt"},
        {"\xc3\x84"
         "BC",
         "\xc3\xa4"
         "bc"},                                                    // Ä
        {"\xc4\xb0", "i\xcc\x87"},                                 // İ: i + dot, not Turkish i
        {"I", "i"},                                                // not dotless ı
        {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},  // ΣΑΣ -> σας
        {"stra\xc3\x9f"
         "e",
         "stra\xc3\x9f"
         "e"},  // ß stays
        {"A\xff", "a" + replacement},
    };
    // Under a Turkish default locale "I" would become dotless; the root locale does not.
    UErrorCode status = U_ZERO_ERROR;
    // The default locale belongs to the whole process, so the old one is kept and set again after
    // the loop; otherwise later tests would run under the Turkish one.
    const icu::Locale before = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(lowercased(in), want) << in;
    }
    icu::Locale::setDefault(before, status);
}

TEST(Text, AsciiLowercasedLowersOnlyAToZ) {
    // The last row passes its length of 4 because a string built from a plain literal would stop
    // at the zero byte and never test the Z behind it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Report.TXT", "report.txt"},
        {"@[`{", "@[`{"},                                          // the bytes beside A-Z, a-z
        {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"},                // Été: other letters stay
        {std::string("A\xff\0Z", 4), std::string("a\xff\0z", 4)},  // any byte passes
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(asciiLowercased(in), want) << in;
    }
}

}  // namespace
}  // namespace tarnwick::platform

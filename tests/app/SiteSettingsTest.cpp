// What the server takes from the registry, against a double of the link: an answer, a value
// that is not set and a read that got no answer told apart; what got no answer asked for again.
#include "FakeZel.h"
#include "SiteSettings.h"

#include <gtest/gtest.h>

namespace {

// Registry key under which the fake stores CurrentVersion; each case's versioned values live one
// level below it.
const std::string kOrvane = "Software\\Mervold\\Orvane3";
const std::string kVersion = kOrvane + "\\3.1";

// Gives the fake the text followed by one NUL character, so "3.1" is stored as four characters.
std::string Value(std::string const& text) {
    return text + std::string(1, '\0');
}

} // namespace

TEST(SiteSettings, AnswersAbsenceAndSilenceToldApart) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> values; // "key\0name" is made below
        // Value name mapped to the error code the fake returns when that name is read; a name
        // listed here can still have a stored value.
        std::map<std::string, int32_t> failures;
        std::string root;
        // Names the settings still have to ask for after the first read.
        std::vector<std::string> pending;
        std::string source;
    } cases[] = {
        {"all answered",
         {{kVersion + "|BootDir", "/b/"}, {kVersion + "|VelmoraAccessLog", "/l"}},
         {},
         "/b/Plc",
         {},
         "the registry's BootDir"},
        {"no link",
         {},
         {{"CurrentVersion", -1}},
         "/usr/local/etc/Orvane/3.1/Boot/Plc",
         {"CurrentVersion"},
         "the fallback: the registry does not answer yet; asking again in the background"},
        {"a link that refuses the program",
         {},
         {{"CurrentVersion", ZEL_ERR_ACCESS_DENIED}},
         "/usr/local/etc/Orvane/3.1/Boot/Plc",
         {"CurrentVersion"},
         "the fallback: the link refuses this program (permission denied); asking again in the "
         "background"},
        {"without a version: the empty key path",
         {{"|BootDir", "/e/"}},
         {},
         "/e/Plc",
         {},
         "the registry's BootDir"},
        {"BootDir lost",
         {{kVersion + "|BootDir", "/b/"}},
         {{"BootDir", -3}},
         "/usr/local/etc/Orvane/3.1/Boot/Plc",
         {"BootDir"},
         "the fallback: the registry did not answer for BootDir; asking again in the background "
         "for BootDir"},
        {"the log lost",
         {{kVersion + "|BootDir", "/b/"}},
         {{"VelmoraAccessLog", -2}},
         "/b/Plc",
         {"VelmoraAccessLog"},
         "the registry's BootDir; asking again in the background for VelmoraAccessLog"},
        {"not set is an answer",
         {{kVersion + "|InstallDir", "/i/"}},
         {},
         "/i/Boot/Plc",
         {},
         "the registry's InstallDir followed by Boot/: it has no BootDir"},
    };
    for (auto& c : cases) {
        // A fresh fake for each case, so values and failures from an earlier case do not leak into
        // this one.
        g_fakeZel = FakeZel();
        // The map is sorted, so begin() is its smallest key; "|BootDir" does not start with
        // kVersion, so that case gets no CurrentVersion and is read from the empty key path.
        bool const versioned = c.values.empty() || c.values.begin()->first.rfind(kVersion, 0) == 0;
        if (versioned)
            g_fakeZel.SetValue(kOrvane, "CurrentVersion", Value("3.1"));
        for (auto& [keyName, text] : c.values) {
            auto const bar = keyName.find('|');
            // Splits at the bar: kVersion + "|BootDir" becomes key kVersion and value name
            // "BootDir".
            g_fakeZel.SetValue(keyName.substr(0, bar), keyName.substr(bar + 1), Value(text));
        }
        // Set after the values, so a failing read hides a value the fake does hold.
        g_fakeZel.regFailures = c.failures;
        CSiteSettings settings;
        ReadSiteSettings(settings);
        EXPECT_EQ(settings.sDocRoot, c.root) << c.what;
        EXPECT_EQ(settings.pending, c.pending) << c.what;
        EXPECT_EQ(SourceText(settings), c.source) << c.what;

        // Asked again once the link answers: what came is new, nothing is asked for any more.
        g_fakeZel.regFailures.clear();
        // With failures cleared, a second read reports true only when the first left something
        // pending.
        EXPECT_EQ(ReadSiteSettings(settings), !c.pending.empty()) << c.what;
        // After that second read nothing is left to ask for, whichever case ran.
        EXPECT_TRUE(settings.Complete()) << c.what;
    }
}

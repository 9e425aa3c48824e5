// Tests of getRegistryValue: how registry text becomes a number, when a bad text
// is reported, and what is said about the registry file and its changes (in a
// child process). Single-threaded; each case sets its own registry values.
#include "support/config.h"

#include <sys/wait.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::ScopedLogCapture;
using dctest::ScopedRegValue;

// The messages expected further down spell this key out as [DcTestValue], so a new name has to be
// changed there too.
const char* const kKey = "DcTestValue";
// Serves as a sentinel: 7 is what no text in these cases parses to, so reading 7 means the value
// was absent or rejected.
const unsigned long kDefault = 7;

unsigned long readTestKey() {
    return getRegistryValue<unsigned long>(kKey, kDefault, 0, ULONG_MAX);
}

// Absent is not the same as empty: the parse table below has "" reported as an error, while a key
// that was never set must leave the log empty.
TEST(RegistryValueTest, AbsentKeyGivesDefaultSilently) {
    ScopedLogCapture log;
    EXPECT_EQ(kDefault, readTestKey());
    EXPECT_TRUE(log->messages().empty()) << log->dump();
}

struct ParseCase {
    const char* text;
    unsigned long expected;
    bool reported;  // the text does not parse: default and an error message
};

// googletest calls this to print the parameter. The quotes keep blanks visible, so the texts "42 "
// and "42" can be told apart in a failure.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

class RegistryParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RegistryParseTest, ParsesAWholeDecimalNumberAndNothingAfterIt) {
    const ParseCase& c = GetParam();
    ScopedRegValue value(kKey, c.text);
    ScopedLogCapture log;
    EXPECT_EQ(c.expected, readTestKey());
    std::string message = std::string("Error: Can't parse [") + kKey + "]: [" + c.text + "]";
    // Exactly one report for a bad text. The brackets close right after the text, so a trimmed or
    // shortened copy of it in the message would not match.
    EXPECT_EQ(c.reported ? 1 : 0, log->count(message, -1)) << log->dump();
    if (!c.reported) {
        EXPECT_TRUE(log->messages().empty()) << log->dump();
    }
}

// Blanks around the number are accepted, but "1 000" is not, as digits follow the blank. A minus
// sign wraps as in unsigned arithmetic: "-1" gives ULONG_MAX and "-2" one less. With a 64-bit
// unsigned long, 18446744073709551615 is the largest value that fits; one more gives the default
// 7, not a value clamped to ULONG_MAX.
INSTANTIATE_TEST_SUITE_P(
    Texts, RegistryParseTest,
    ::testing::Values(ParseCase{"42", 42, false}, ParseCase{" 42", 42, false},
                      ParseCase{"\t 42", 42, false}, ParseCase{"42 ", 42, false},
                      ParseCase{"42abc", kDefault, true}, ParseCase{"100GB", kDefault, true},
                      ParseCase{"1 000", kDefault, true}, ParseCase{"10.5", kDefault, true},
                      ParseCase{"+5", 5, false}, ParseCase{"0", 0, false},
                      ParseCase{"-1", ULONG_MAX, false}, ParseCase{"-2", ULONG_MAX - 1, false},
                      ParseCase{"18446744073709551615", ULONG_MAX, false},
                      ParseCase{"18446744073709551616", kDefault, true},
                      ParseCase{"99999999999999999999", kDefault, true},
                      ParseCase{"abc", kDefault, true}, ParseCase{"", kDefault, true},
                      ParseCase{"   ", kDefault, true}, ParseCase{"-", kDefault, true}));

// The parse error is a failure of the operator's configuration: it must reach the
// log even when the writer keeps nothing but failures or less.
TEST(RegistryValueTest, ParseErrorIsSentEvenToAWriterBelowLevelMinusOne) {
    ScopedRegValue value(kKey, "abc");
    for (int level : {-1, -5}) {
        // A new capture for each level starts from an empty log, so the count of 1 belongs to this
        // level alone.
        ScopedLogCapture log(level);
        EXPECT_EQ(kDefault, readTestKey());
        EXPECT_EQ(1, log->count("Error: Can't parse [DcTestValue]: [abc]", -1))
            << "writer level " << level << "\n"
            << log->dump();
    }
}

TEST(RegistryValueTest, EveryReadSeesTheCurrentValueAndReportsAgain) {
    ScopedLogCapture log;
    {
        ScopedRegValue first(kKey, "1");
        EXPECT_EQ(1UL, readTestKey());
        {
            ScopedRegValue second(kKey, "2");
            EXPECT_EQ(2UL, readTestKey());
        }
    }
    // Both scoped values have ended here, so the key must read as absent again; a value cached
    // from the reads above would show as 1 or 2.
    EXPECT_EQ(kDefault, readTestKey());

    ScopedRegValue bad(kKey, "x1");
    // The results are dropped on purpose: only the reports matter. Two reads of the same bad text
    // must give two messages, so reporting once per key or per value would fail the count.
    readTestKey();
    readTestKey();
    EXPECT_EQ(2, log->count("Error: Can't parse [DcTestValue]: [x1]", -1)) << log->dump();
}

// The last two arguments do not limit what comes back: 500 lies outside 10 to 20, yet it is
// returned as it is, neither clamped to 20 nor replaced by the default 7. A caller that needs a
// range has to check it itself.
TEST(RegistryValueTest, BoundsAreNotAppliedToTheResult) {
    ScopedRegValue value(kKey, "500");
    EXPECT_EQ(500UL, getRegistryValue<unsigned long>(kKey, kDefault, 10, 20));
}

// ---- the registry file, in a child process that has DISKCACHE_REGISTRY_FILE
// set from its start (the registry reads the file at its first use).

const char* const kFileEnv = "DISKCACHE_REGISTRY_FILE";

// Runs the RegistryFileChild case named by filter with the registry file at
// path; whether it passed.
bool runFileChild(const std::string& filter, const std::string& path) {
    // Filled in by the spawn when it returns pid 0, and used only for the failure text.
    int error = 0;
    const pid_t pid = dctest::spawnTestChild("RegistryFileChild." + filter, kFileEnv, path, &error);
    if (pid == 0) {
        ADD_FAILURE() << "cannot start the child: " << strerror(error);
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    // A child ended by a signal, such as a crash, counts as failed, because WIFEXITED is false for
    // it.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives exactly four warnings: two unknown keys and two bad values, all in [~Tarn]. The timeout
// and the directory are valid, and the misspelt key under [Other] must stay unreported. A line
// added here may change the counts of 4 in the case below.
const char* const kBadFile =
    "[~Tarn]\n"
    "DiskCacheHighWMBytes = 100GB\n"
    "DiskCacheHighWMByte = 5\n"
    "DiskCachePrunerTimeout = 10\n"
    "NotACacheKeyAtAll = 1\n"
    "DiskCacheStatusDir = /var/lib/collector dir\n"
    "DiskCacheStatusMode = 0x1a4\n"
    "[Other]\n"
    "DiskCacheHighWMByte = 5\n";

TEST(RegistryFileChild, ReportsTheFileItsUnknownKeysAndBadValuesOnceAndAgainWhenItChanges) {
    const char* path = getenv(kFileEnv);
    if (path == nullptr) GTEST_SKIP() << "runs only as the child of RegistryFileTest";
    // Must exist before the first registry read, since that read loads the file and logs the
    // messages checked below.
    ScopedLogCapture log;
    // 100GB is rejected when the file is loaded, so the key counts as unset and the caller's
    // default, 0, comes back.
    EXPECT_EQ(0UL, getRegistryValue<unsigned long>("DiskCacheHighWMBytes", 0, 0, ULONG_MAX));
    EXPECT_EQ(10UL, getRegistryValue<unsigned long>("DiskCachePrunerTimeout", 5, 0, ULONG_MAX));
    const std::string file = std::string("[") + path + "]";
    EXPECT_EQ(1, log->count("cache: configuration from registry file " + file, 0)) << log->dump();
    EXPECT_EQ(1, log->count("Warning: unknown key [DiskCacheHighWMByte] in section [~Tarn] of " +
                                file + " is ignored (did you mean DiskCacheHighWMBytes?)",
                            0))
        << log->dump();
    EXPECT_EQ(1, log->count("Warning: unknown key [NotACacheKeyAtAll] in section [~Tarn] of " +
                                file + " is ignored",
                            0))
        << log->dump();
    // The text matched just above would also be found in a line that goes on with a suggestion, so
    // this check rules one out for a key that resembles no known one.
    EXPECT_EQ(0, log->count("[NotACacheKeyAtAll] in section [~Tarn] of " + file +
                            " is ignored (did you mean"))
        << log->dump();
    EXPECT_EQ(1, log->count("Warning: [DiskCacheHighWMBytes] = [100GB] in " + file +
                                " is not a whole number of bytes; the key counts as unset",
                            0))
        << log->dump();
    // A path is no number; a mode is octal.
    EXPECT_EQ("/var/lib/collector dir", getRegistryText("DiskCacheStatusDir", ""));
    EXPECT_EQ(1, log->count("Warning: [DiskCacheStatusMode] = [0x1a4] in " + file +
                                " is not a file mode in octal (0644, say); the key counts as unset",
                            0))
        << log->dump();
    EXPECT_EQ(4, log->count("Warning: ", 0)) << "keys of other sections are not the cache's\n"
                                             << log->dump();

    // Written again: read again within a second or so, and reported again.
    dctest::writeFile(path, "[~Tarn]\nDiskCacheHighWMBytes = 100\n");
    // The change is not seen at once, so the read is repeated until the new value shows. The
    // default 0 cannot be mistaken for the expected 100.
    EXPECT_TRUE(dctest::waitUntil([] {
        return getRegistryValue<unsigned long>("DiskCacheHighWMBytes", 0, 0, ULONG_MAX) == 100;
    }));
    EXPECT_EQ(1,
              log->count("cache: registry file " + file + " changed: its values apply from now", 0))
        << log->dump();
    // The log still holds the first load's warnings. The new text has one known key with a valid
    // value, so the total stays 4 + 0 = 4.
    EXPECT_EQ(4, log->count("Warning: ", 0)) << log->dump();
}

TEST(RegistryFileChild, SaysThatTheNamedFileIsMissing) {
    const char* path = getenv(kFileEnv);
    if (path == nullptr) GTEST_SKIP() << "runs only as the child of RegistryFileTest";
    ScopedLogCapture log;
    EXPECT_EQ(5UL, getRegistryValue<unsigned long>("DiskCachePrunerTimeout", 5, 0, ULONG_MAX));
    EXPECT_EQ(1, log->count(std::string("Warning: registry file [") + path +
                                "] (DISKCACHE_REGISTRY_FILE) can't be read: No such file or "
                                "directory; the defaults apply",
                            0))
        << log->dump();
}

// Two children are needed because a process reads its registry file at first use. The first child
// rewrites the file at path, so a further case that needs kBadFile must write it again. The names
// passed here must match the RegistryFileChild cases exactly.
TEST(RegistryFileTest, TheFileAndWhatInItIsNotUsedAreLogged) {
    dctest::TempDir dir("registry");
    const std::string path = dir.sub("diskcache.ini");
    dctest::writeFile(path, kBadFile);
    EXPECT_TRUE(
        runFileChild("ReportsTheFileItsUnknownKeysAndBadValuesOnceAndAgainWhenItChanges", path));
    EXPECT_TRUE(runFileChild("SaysThatTheNamedFileIsMissing", dir.sub("missing.ini")));
}

// The sample file the repository ships names every key the cache reads, each
// with a value that parses: loading it warns about nothing.
TEST(RegistryFileChild, LoadsTheSampleWithoutAWarning) {
    if (getenv(kFileEnv) == nullptr) GTEST_SKIP() << "runs only as the child of RegistryFileTest";
    ScopedLogCapture log;
    for (const char* key : {"DiskCacheLowWMBytes", "DiskCacheHighWMBytes", "DiskCacheAlarmWMBytes",
                            "DiskCachePrunerTimeout", "DiskCacheStatusSeconds"}) {
        // A key that is missing from the sample would come back as 7, so any other number shows
        // that the file supplied it. The sample therefore must not set one of these keys to 7.
        EXPECT_NE(kDefault, getRegistryValue<unsigned long>(key, kDefault, 0, ULONG_MAX)) << key;
    }
    EXPECT_EQ("", getRegistryText("DiskCacheStatusDir", "unset"));
    EXPECT_EQ("0644", getRegistryText("DiskCacheStatusMode", "unset"));
    EXPECT_EQ(1, log->count("cache: configuration from registry file", 0)) << log->dump();
    EXPECT_EQ(0, log->count("Warning", 0)) << log->dump();
    // Parse errors are logged at level -1, unlike the warnings at level 0, so they need a check of
    // their own.
    EXPECT_EQ(0, log->count("Error", -1)) << log->dump();
}

TEST(RegistryFileTest, TheSampleFileNamesEveryKeyWithAValueThatParses) {
    EXPECT_TRUE(runFileChild("LoadsTheSampleWithoutAWarning",
                             std::string(DC_SOURCE_DIR) + "/examples/diskcache.ini"));
}

}  // namespace

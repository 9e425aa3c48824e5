// Tests of getRegistryValue: how registry text becomes a number, and when a bad
// text is reported. Single-threaded; each case sets its own registry values.
#include "support/config.h"

#include <climits>
#include <string>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::ScopedLogCapture;
using dctest::ScopedRegValue;

const char* const kKey = "DcTestValue";
const unsigned long kDefault = 7;

unsigned long readTestKey() {
    return getRegistryValue<unsigned long>(kKey, kDefault, 0, ULONG_MAX);
}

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

void PrintTo(const ParseCase& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

class RegistryParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RegistryParseTest, ParsesLikeStreamExtraction) {
    const ParseCase& c = GetParam();
    ScopedRegValue value(kKey, c.text);
    ScopedLogCapture log;
    EXPECT_EQ(c.expected, readTestKey());
    std::string message = std::string("Error: Can't parse [") + kKey + "]: [" + c.text + "]";
    EXPECT_EQ(c.reported ? 1 : 0, log->count(message, -1)) << log->dump();
    if (!c.reported) {
        EXPECT_TRUE(log->messages().empty()) << log->dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RegistryParseTest,
    ::testing::Values(ParseCase{"42", 42, false}, ParseCase{" 42", 42, false},
                      ParseCase{"\t 42", 42, false}, ParseCase{"42abc", 42, false},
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
    EXPECT_EQ(kDefault, readTestKey());

    ScopedRegValue bad(kKey, "x1");
    readTestKey();
    readTestKey();
    EXPECT_EQ(2, log->count("Error: Can't parse [DcTestValue]: [x1]", -1)) << log->dump();
}

TEST(RegistryValueTest, BoundsAreNotAppliedToTheResult) {
    ScopedRegValue value(kKey, "500");
    EXPECT_EQ(500UL, getRegistryValue<unsigned long>(kKey, kDefault, 10, 20));
}

}  // namespace

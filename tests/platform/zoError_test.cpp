// Tests of CZoError and the errno helpers: status and errno of errors, the shared
// message chain and its text forms.
#include "platform/zoError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ZoError, SuccessIsNoErrorAndIgnoresPush) {
    CZoError ok = CZoError::Success();
    ok.Push(FX_CODE_LOCATION, "never %d", 1);
    EXPECT_FALSE(ok.IsError());
    EXPECT_EQ(0, ok.GetStatus());
    EXPECT_EQ(0, FXErrorUtil::GetErrNo(ok));
    // GetErrNo gives 0 for success too, so IsErrNo must also ask whether there is an error at all.
    // An error made with errno 0 does match 0, as the next test shows.
    EXPECT_FALSE(FXErrorUtil::IsErrNo(ok, 0));
    EXPECT_EQ("Success", ok.AsString());
    EXPECT_EQ("Success", ok.AsString(ERROR_OUTPUT_DETAILED));
}

TEST(ZoError, ErrnoOnlyErrorsNameTheirErrno) {
    struct Case {
        int err;
        const char* text;
    } cases[] = {
        {ENOSPC, "ENOSPC (28)"},
        {ENOENT, "ENOENT (2)"},
        {0, "errno 0"},        // still an error, see below
        {9999, "errno 9999"},  // no name known
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CZoError e = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, c.err);
        EXPECT_TRUE(e.IsError());
        // The status stays negative even for errno 0, so the sign of the status, not the errno,
        // marks a failure.
        EXPECT_LT(e.GetStatus(), 0);
        EXPECT_EQ(c.err, FXErrorUtil::GetErrNo(e));
        EXPECT_TRUE(FXErrorUtil::IsErrNo(e, c.err));
        EXPECT_EQ(c.text, e.AsString());
        EXPECT_EQ(0u, e.AsString(ERROR_OUTPUT_DETAILED).find(c.text));
    }
}

TEST(ZoError, CopiesShareTheChainNewestMessageFirst) {
    CZoError inner = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOSPC, "write [%s]", "seg");
    CZoError outer = inner;
    // Both pushes go to outer, yet the checks read inner: the copy holds the same chain, so a
    // message added through one is seen through the other.
    outer.Push(FX_CODE_LOCATION, "append of %d bytes", 4096).Push(FX_CODE_LOCATION, "store");

    EXPECT_EQ("store: append of 4096 bytes: write [seg]", inner.AsString());
    EXPECT_EQ(inner.AsString(), outer.AsString(ERROR_OUTPUT_MESSAGES));
    EXPECT_EQ(inner.GetStatus(), outer.GetStatus());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(outer, ENOSPC));
    EXPECT_FALSE(FXErrorUtil::IsErrNo(outer, ENOENT));
    // This form leaves the messages out and adds the system's description of the errno.
    EXPECT_EQ("ENOSPC (28) No space left on device", inner.AsString(ERROR_OUTPUT_ERRNO));

    std::string detailed = inner.AsString(ERROR_OUTPUT_DETAILED);
    // The match stops after the colon so that edits which move the lines of this test don't break
    // it. The file name is still fixed.
    EXPECT_EQ(0u, detailed.find("ENOSPC (28) No space left on device: store [zoError_test.cpp:"))
        << detailed;
    // TestBody is the function googletest generates for a TEST, so finding it shows that the
    // location carries the function name.
    EXPECT_NE(std::string::npos, detailed.find("TestBody()")) << detailed;
    EXPECT_LT(detailed.find("append of"), detailed.find("write [seg]")) << detailed;
    EXPECT_EQ(std::string::npos, detailed.find('\n'));
}

TEST(ZoError, LocationKeepsOnlyTheBaseName) {
    EXPECT_STREQ("volume.cpp", FXCodeLocation("/src/diskcache/volume.cpp", "f()", 1).file);
    EXPECT_STREQ("volume.cpp", FXCodeLocation("volume.cpp", "f()", 1).file);
}

TEST(ZoError, LongMessagesAreKeptWhole) {
    // The whole message is 1007 characters, 6 before the path and 1 after it, so a fixed buffer of
    // a smaller size would cut it.
    std::string path(1000, 'p');
    CZoError e = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EIO, "open [%s]", path.c_str());
    EXPECT_EQ("open [" + path + "]", e.AsString());
}

TEST(ZoError, PushesFromManyThreadsOntoCopiesAllArrive) {
    CZoError e = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EIO);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread captures its own copy of e by value, and mutable lets it call Push on that
        // copy. Only the chain behind the copies is shared.
        threads.emplace_back([e, t]() mutable {
            for (int i = 0; i < 100; ++i) e.Push(FX_CODE_LOCATION, "t%d", t);
        });
    }
    for (auto& thread : threads) thread.join();
    std::string text = e.AsString();
    size_t messages = 0;
    // Each pushed message, such as "t3", holds a single t and the first error has no message, so
    // counting that letter counts messages: 8 threads * 100 pushes = 800. A message text with
    // another t would upset the sum.
    for (size_t at = 0; (at = text.find('t', at)) != std::string::npos; ++at) ++messages;
    EXPECT_EQ(800u, messages);
}

}  // namespace

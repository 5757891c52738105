/*
 * Tests the loader against libraries found on the search path and against a library that lacks
 * some entry points. It checks which candidate opens, the error text when none opens, the throw on
 * a missing entry point, and that the singleton is built once, closed at exit and retried after a
 * failure. Tests that touch the process-wide table run inside EXPECT_EXIT, so each gets a fresh
 * process whose singleton and override start empty.
 */
#include "contrib/libs/ibdrv/impl.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "util/generic/exception.h"
#include "util/system/atexit.h"
#include "util/system/testing/program_path.h"

using namespace NIbDrv;

namespace {
    // Whether the library at `path` is loaded in this process.
    bool IsLoaded(const char* path) {
        // RTLD_NOLOAD gives a handle only when the library is already mapped, and that handle
        // holds a reference. It is closed right away so the load count stays unchanged.
        void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
        if (handle) {
            dlclose(handle);
        }
        return handle != nullptr;
    }
}  // namespace

TEST(VerbsLoader, OnlyTheThirdCandidateOpens) {
    // The stand-in's folder is first on the search path, so the bare names
    // open it; the second here names a library that exists nowhere.
    THolder<TSymbols> symbols =
        BuildSymbols({"/usr/lib/libibverbs.so", "libibverbs-absent.so", "libibverbs.so.1"});
    // Finding standin_reset identifies the library that libibverbs.so.1 resolved to, as the first
    // two paths must fail.
    EXPECT_NE(symbols->Library.FindSymbol("standin_reset"), nullptr);
#define EXPECT_FOUND(name) EXPECT_NE(symbols->name, nullptr) << #name;
    IBDRV_ENTRY_POINTS(EXPECT_FOUND)
#undef EXPECT_FOUND
}

TEST(VerbsLoader, NoCandidateOpensListsEachPathWithItsReason) {
    const TVector<TString> paths{"/nonexistent/a/libibverbs.so", "libibverbs-absent.so", "/nonexistent/libibverbs.so.1"};
    try {
        BuildSymbols(paths);
        FAIL() << "no exception";
    } catch (const kexception& exc) {
        TString what = exc.what();
        EXPECT_TRUE(what.StartsWith("contrib/libs/ibdrv/symbols:41: Cannot open any shared library. Reasons:\n")) << what;
        // 9 is the length of "Reasons:\n", so pos starts at the first path line.
        size_t pos = what.find("Reasons:\n") + 9;
        for (const TString& path : paths) {
            size_t end = what.find('\n', pos);
            ASSERT_NE(end, TString::npos) << what;
            TString line = what.substr(pos, end - pos);
            EXPECT_TRUE(line.StartsWith("Path: " + path + " Reason: ")) << line;
            // The loader's own text names the path before ": cannot open shared object file", so
            // each line must carry its own path's reason.
            EXPECT_NE(line.find(path + ": cannot open shared object file"), TString::npos) << line;
            pos = end + 1;
        }
        // Stopping exactly at the end of the string shows one line per path and nothing after
        // them.
        EXPECT_EQ(pos, what.size());
    }
}

TEST(VerbsLoader, AMissingEntryPointThrowsOnlyWhenCalled) {
    THolder<TSymbols> symbols = BuildSymbols({TString(ProgramRelativePath(PARTIAL_STAND_IN))});
    // This library exports ibv_fork_init and ibv_query_port but not ibv_query_gid, so building
    // succeeds and only that one pointer is null.
    EXPECT_EQ(symbols->ibv_query_gid, nullptr);
    EXPECT_NE(symbols->ibv_fork_init, nullptr);
    EXPECT_NE(symbols->ibv_query_port, nullptr);

    // Through the process-wide table, in a process of its own.
    EXPECT_EXIT(
        {
            NPrivate::SetCandidatesForTests({TString(ProgramRelativePath(PARTIAL_STAND_IN))});
            bool forkInitWorks = (NIbDrv::ibv_fork_init)() == 0;
            TString what;
            try {
                (NIbDrv::ibv_query_gid)(static_cast<ibv_context*>(nullptr), 1, 0, static_cast<ibv_gid*>(nullptr));
            } catch (const kexception& exc) {
                // The text must be exactly the fixed location and message of
                // ThrowMissingEntryPoint. The null arguments never reach the library, because the
                // wrapper throws first.
                what = exc.what();
            }
            exit(forkInitWorks && what == "contrib/libs/ibdrv/impl:7: Condition violated: `m'" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VerbsLoader, TheTableIsBuiltOnceAndClosedAtExit) {
    // TAtExitRegistry::RunAll runs the singleton's destructor early, so the library must already
    // be unmapped before exit is called.
    EXPECT_EXIT(
        {
            TSymbols& first = SymbolsInstance();
            bool same = &first == &SymbolsInstance();
            // The second candidate opened the stand-in.
            bool standIn = first.Library.FindSymbol("standin_reset") != nullptr;
            bool loaded = IsLoaded(ProgramRelativePath(STAND_IN_DIR "/libibverbs.so").c_str());
            TAtExitRegistry::RunAll();
            exit(same && standIn && loaded && !IsLoaded(ProgramRelativePath(STAND_IN_DIR "/libibverbs.so").c_str()) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VerbsLoader, AFailedBuildLeavesNoTableBehind) {
    // Both calls must throw, because a failed constructor leaves no singleton and the second call
    // builds again. After the override changes, a third build opens a real library and
    // ibv_fork_init returns 0.
    EXPECT_EXIT(
        {
            NPrivate::SetCandidatesForTests({"/nonexistent/libibverbs.so"});
            int failures = 0;
            for (int i = 0; i < 2; ++i) {
                try {
                    (NIbDrv::ibv_fork_init)();
                } catch (const kexception&) {
                    ++failures;
                }
            }
            NPrivate::SetCandidatesForTests({TString(ProgramRelativePath(STAND_IN_DIR "/libibverbs.so.1"))});
            exit(failures == 2 && (NIbDrv::ibv_fork_init)() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

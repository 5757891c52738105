#pragma once

// For tests that need a process of their own: one test of this executable run
// again in a child with its environment changed (for what is read at load),
// and a descriptor table filled so that every open fails with EMFILE.
//
//   TChildRun run = RunTestInChild("Suite.Child", {"MY_VARIABLE=1"});
//   EXPECT_TRUE(run.Passed) << run.Output;

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace NPakrelTesting {
    struct TChildRun {
        bool Passed = false;
        std::string Output;
    };

    // Runs the test `name` of this executable in a child under `env`
    // arguments ("NAME=value", "-u NAME"), for at most 60 s.
    inline TChildRun RunTestInChild(const std::string& name, const std::vector<std::string>& env) {
        char self[4096] = {};
        TChildRun run;
        if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
            run.Output = "no /proc/self/exe";
            return run;
        }
        std::string command = "/usr/bin/env";
        for (const std::string& arg : env) {
            command += " " + arg;
        }
        command += " /usr/bin/timeout 60 '";
        command += self;
        command += "' --gtest_filter=" + name + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            run.Output = "popen failed";
            return run;
        }
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            run.Output.append(buffer, n);
        }
        const int status = pclose(pipe);
        run.Passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                     run.Output.find("[  PASSED  ] 1 test.") != std::string::npos &&
                     run.Output.find("[  SKIPPED ]") == std::string::npos;
        return run;
    }

    // Fills the descriptor table of this process under a limit lowered to
    // 1024, so that opening anything fails with EMFILE; Free gives slots back.
    // The destructor closes what it holds and restores the limit. Only for a
    // process of its own: other threads see the full table too.
    class TFullDescriptorTable {
    public:
        TFullDescriptorTable() {
            getrlimit(RLIMIT_NOFILE, &Saved_);
            rlimit low = Saved_;
            low.rlim_cur = std::min<rlim_t>(Saved_.rlim_cur, 1024);
            setrlimit(RLIMIT_NOFILE, &low);
            for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                Held_.push_back(fd);
            }
        }

        ~TFullDescriptorTable() {
            for (int fd : Held_) {
                close(fd);
            }
            setrlimit(RLIMIT_NOFILE, &Saved_);
        }

        TFullDescriptorTable(const TFullDescriptorTable&) = delete;
        TFullDescriptorTable& operator=(const TFullDescriptorTable&) = delete;

        // How many descriptors can be opened now.
        static size_t FreeSlots() {
            std::vector<int> opened;
            for (int fd; opened.size() < 4096 && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                opened.push_back(fd);
            }
            for (int fd : opened) {
                close(fd);
            }
            return opened.size();
        }

        // Closes `count` held descriptors; false when fewer are held.
        bool Free(size_t count) {
            for (; count > 0; --count) {
                if (Held_.empty()) {
                    return false;
                }
                close(Held_.back());
                Held_.pop_back();
            }
            return true;
        }

    private:
        rlimit Saved_ = {};
        std::vector<int> Held_;
    };
}  // namespace NPakrelTesting

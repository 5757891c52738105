/*
 * Tests BindThreadToCpuPackage against a topology tree written under a temporary directory and
 * redirected there with SetCpuTopologyRoot, then reads back what each key cached through
 * CachedCpuSet. Each bind runs on a thread of its own, so the test thread's affinity never
 * changes. Files are read only on the first call with a key, so the second test deletes the tree
 * and still expects the same sets.
 */
#include "library/cpp/pakrel/v6/cpu_binding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "util/system/testing/temp_dir.h"

using namespace NPakrel;

namespace {
    // A topology tree whose CPU i belongs to packages[i].
    void WriteTopology(const TTempDir& dir, const std::vector<const char*>& packages) {
        // CPU i gets sys/devices/system/cpu/cpuI/topology/physical_package_id holding packages[i]
        // verbatim, so a case can give a trailing newline, CRLF, no newline or an empty file.
        for (size_t cpu = 0; cpu < packages.size(); ++cpu) {
            const std::string folder = dir.Path("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology");
            std::filesystem::create_directories(folder);
            dir.Write("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/physical_package_id",
                      packages[cpu]);
        }
    }

    std::vector<int> Cpus(int key) {
        cpu_set_t set;
        std::vector<int> cpus;
        if (NPrivate::CachedCpuSet(key, &set)) {
            // Only CPUs 0..127 are scanned, and a key without a usable cached set yields an empty
            // vector.
            for (int cpu = 0; cpu < 128; ++cpu) {
                if (CPU_ISSET(cpu, &set)) {
                    cpus.push_back(cpu);
                }
            }
        }
        return cpus;
    }

    // Binds a thread of its own, so the test's thread keeps its CPUs.
    void BindInThread(int key) {
        std::thread([key] { BindThreadToCpuPackage(key); }).join();
    }
}  // namespace

TEST(PakrelCpuBinding, MissingTopologyBindsKeyZeroToTheFirstSixCpus) {
    TTempDir dir;
    // An empty temporary root means no topology files exist, and setting the root also forgets
    // sets cached by earlier tests.
    NPrivate::SetCpuTopologyRoot(TString(dir.Path("").c_str()));
    for (int key = 0; key < 4; ++key) {
        BindInThread(key);
    }
    // Key 0 falls back to CPUs 0-5, while keys 1-3 cache nothing and stay unbound.
    EXPECT_EQ(Cpus(0), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (int key = 1; key < 4; ++key) {
        EXPECT_TRUE(Cpus(key).empty()) << key;
    }
}

TEST(PakrelCpuBinding, EachKeySelectsItsPackageAndIsReadOnce) {
    TTempDir dir;
    WriteTopology(dir, {"0\n", "1\n", "0\r\n", "1", "", "0"});  // the empty file ends the scan
    NPrivate::SetCpuTopologyRoot(TString(dir.Path("").c_str()));
    BindInThread(0);
    BindInThread(1);
    BindInThread(2);
    // Traced per CPU: 0 gives package 0, 1 gives 1, "0\r\n" gives 0 for CPU 2, "1" gives 1 for CPU
    // 3, and CPU 5 is never read. So key 0 is {0, 2}, key 1 is {1, 3} and key 2 matches no CPU.
    EXPECT_EQ(Cpus(0), (std::vector<int>{0, 2}));
    EXPECT_EQ(Cpus(1), (std::vector<int>{1, 3}));
    EXPECT_TRUE(Cpus(2).empty());

    // With the files gone, equal sets below prove they come from the cache and not from a second
    // read.
    std::filesystem::remove_all(dir.Path("sys"));
    BindInThread(0);
    BindInThread(1);
    EXPECT_EQ(Cpus(0), (std::vector<int>{0, 2}));
    EXPECT_EQ(Cpus(1), (std::vector<int>{1, 3}));

    // The thread really runs on the chosen CPUs where the machine has them.
    std::thread([] {
        BindThreadToCpuPackage(0);
        cpu_set_t set;
        ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(set), &set), 0);
        // The affinity must hold CPU 0 from package 0's set and exclude CPU 1, which belongs to
        // package 1.
        EXPECT_TRUE(CPU_ISSET(0, &set));
        EXPECT_FALSE(CPU_ISSET(1, &set));
    }).join();
    // Resets the root and forgets the sets cached here, so later tests start without them.
    NPrivate::SetCpuTopologyRoot("");
}

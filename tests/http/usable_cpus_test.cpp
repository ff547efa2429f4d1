/*
 * Feeds made-up cgroup file contents and affinity masks through cgroupCpuQuota and usableCpus and
 * checks the resulting CPU count, without touching the real file system. Each row of the table
 * builds a CpuAllowance from cores, affinity and quota, and the smallest bound present decides.
 * Two further tests check the clamping on its own and then the allowance of the running process.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/http/usable_cpus.h"

namespace platform::http {
namespace {

// A file system of a few files, by path.
FileReader fakeFiles(std::map<std::string, std::string> files) {
    // The map is moved into the closure, so the reader stays valid after fakeFiles returns. An
    // absent path gives nullopt, which is distinct from a file that exists but is empty; the table
    // has a row for each.
    return [files = std::move(files)](const std::string& path) -> std::optional<std::string> {
        auto found = files.find(path);
        if (found == files.end()) return std::nullopt;
        return found->second;
    };
}

// Larger than any limit that is meant to bind in the table, so a result of 15 shows that no quota
// or mask lowered the count.
constexpr unsigned kCores = 15;

TEST(UsableCpus, FromAffinityAndCgroupFiles) {
    const std::string v2Self = "0::/system.slice/quellar.service\n";
    const std::string v2Dir = "/sys/fs/cgroup/system.slice/quellar.service";
    // The cpu controller shares its line with cpuacct and sits between two others. The pids line
    // names a different path, so picking the wrong line would look in the wrong directory and find
    // no quota.
    const std::string v1Self = "12:pids:/\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n";
    const std::string v1Dir = "/sys/fs/cgroup/cpu,cpuacct/docker/abc";
    struct Case {
        const char* name;
        std::string self;
        std::map<std::string, std::string> files;
        std::optional<unsigned> affinity;
        unsigned expected;
    };
    // A quota is quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, while 4000000
    // / 100000 is 40 and is held to 15. With 2.5 on the child and 6 on its parent, the lower one
    // gives 3. Malformed files count as no limit.
    const Case cases[] = {
        {"no cgroup files, no mask", v2Self, {}, std::nullopt, kCores},
        {"v2 no limit", v2Self, {{v2Dir + "/cpu.max", "max 100000\n"}}, std::nullopt, kCores},
        {"v2 one and a half CPUs round up", v2Self, {{v2Dir + "/cpu.max", "150000 100000\n"}}, std::nullopt, 2},
        {"v2 exactly two", v2Self, {{v2Dir + "/cpu.max", "200000 100000\n"}}, std::nullopt, 2},
        {"v2 a sliver is one", v2Self, {{v2Dir + "/cpu.max", "1000 100000\n"}}, std::nullopt, 1},
        {"v2 quota above the cores", v2Self, {{v2Dir + "/cpu.max", "4000000 100000\n"}}, std::nullopt, kCores},
        {"v2 a parent's limit binds",
         v2Self,
         {{v2Dir + "/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/system.slice/cpu.max", "300000 100000\n"}},
         std::nullopt,
         3},
        {"v2 the lowest along the path",
         v2Self,
         {{v2Dir + "/cpu.max", "250000 100000\n"}, {"/sys/fs/cgroup/system.slice/cpu.max", "600000 100000\n"}},
         std::nullopt,
         3},
        {"v2 in a container: its cgroup is the root",
         "0::/\n",
         {{"/sys/fs/cgroup/cpu.max", "50000 100000\n"}},
         std::nullopt,
         1},
        {"v2 path not mounted here ends at the root",
         "0::/kubepods/pod1/c1\n",
         {{"/sys/fs/cgroup/cpu.max", "350000 100000\n"}},
         std::nullopt,
         4},
        {"v1 no limit", v1Self, {{v1Dir + "/cpu.cfs_quota_us", "-1\n"}, {v1Dir + "/cpu.cfs_period_us", "100000\n"}},
         std::nullopt, kCores},
        {"v1 quota", v1Self, {{v1Dir + "/cpu.cfs_quota_us", "250000\n"}, {v1Dir + "/cpu.cfs_period_us", "100000\n"}},
         std::nullopt, 3},
        {"v1 quota without its period is ignored", v1Self, {{v1Dir + "/cpu.cfs_quota_us", "250000\n"}},
         std::nullopt, kCores},
        {"affinity 2 of 15", v2Self, {}, 2u, 2},
        {"quota above affinity", v2Self, {{v2Dir + "/cpu.max", "400000 100000\n"}}, 2u, 2},
        {"affinity above quota", v2Self, {{v2Dir + "/cpu.max", "150000 100000\n"}}, 6u, 2},
        {"v2 malformed: one word", v2Self, {{v2Dir + "/cpu.max", "150000\n"}}, std::nullopt, kCores},
        {"v2 malformed: text", v2Self, {{v2Dir + "/cpu.max", "lots 100000\n"}}, std::nullopt, kCores},
        {"v2 malformed: zero period", v2Self, {{v2Dir + "/cpu.max", "150000 0\n"}}, std::nullopt, kCores},
        {"v2 malformed: negative quota", v2Self, {{v2Dir + "/cpu.max", "-5 100000\n"}}, std::nullopt, kCores},
        {"v2 malformed: trailing junk", v2Self, {{v2Dir + "/cpu.max", "150000 100000x\n"}}, std::nullopt, kCores},
        {"v2 malformed: empty", v2Self, {{v2Dir + "/cpu.max", ""}}, std::nullopt, kCores},
        {"v1 malformed quota", v1Self,
         {{v1Dir + "/cpu.cfs_quota_us", "1.5\n"}, {v1Dir + "/cpu.cfs_period_us", "100000\n"}}, std::nullopt, kCores},
        {"malformed /proc/self/cgroup", "garbage\n0:\n::\n", {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         std::nullopt, kCores},
        {"a malformed parent does not hide the child's limit",
         v2Self,
         {{v2Dir + "/cpu.max", "150000 100000\n"}, {"/sys/fs/cgroup/system.slice/cpu.max", "junk\n"}},
         std::nullopt,
         2},
        {"empty affinity mask counts as one", v2Self, {}, 0u, 1},
    };
    for (const auto& c : cases) {
        CpuAllowance allowance;
        allowance.cores = kCores;
        allowance.affinity = c.affinity;
        // The mount point is passed in, so the keys in the fake map must start with the same
        // /sys/fs/cgroup prefix.
        allowance.quota = cgroupCpuQuota(c.self, "/sys/fs/cgroup", fakeFiles(c.files));
        EXPECT_EQ(usableCpus(allowance), c.expected) << c.name;
    }
}

TEST(UsableCpus, NeverMoreThanTheCoresNorFewerThanOne) {
    // The lower bound wins over the core count: zero cores still gives 1.
    EXPECT_EQ(usableCpus({.cores = 0, .affinity = std::nullopt, .quota = std::nullopt}), 1u);
    // 1e12 does not fit in a 32-bit unsigned, so the quota has to be bounded before it is
    // converted to a count.
    EXPECT_EQ(usableCpus({.cores = 4, .affinity = 64u, .quota = 1e12}), 4u);
    EXPECT_EQ(usableCpus({.cores = 4, .affinity = std::nullopt, .quota = 0.01}), 1u);
}

TEST(UsableCpus, ThisProcessWithinItsCores) {
    const auto allowance = currentCpuAllowance();
    const unsigned cpus = usableCpus(allowance);
    EXPECT_GE(cpus, 1u);
    EXPECT_LE(cpus, allowance.cores);
    // Asserted rather than expected, because the next line dereferences the optional.
    ASSERT_TRUE(allowance.affinity.has_value());
    EXPECT_LE(cpus, *allowance.affinity);
}

}  // namespace
}  // namespace platform::http

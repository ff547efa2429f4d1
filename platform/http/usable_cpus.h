#pragma once
// How many CPUs the process may actually use: the machine's cores, fewer
// when its affinity mask or its cgroup's CPU quota allows fewer. A worker
// thread per core the process cannot run on only adds task switches.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// Reads a whole file by path; nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// What the process may run on.
struct CpuAllowance {
    unsigned cores = 1;                     // online in the machine
    std::optional<unsigned> affinity;       // CPUs in the affinity mask
    std::optional<double> quota;            // CPUs' worth of time per period (cgroup)
};

// The CPU quota of the process's cgroup, in CPUs (quota / period), the
// lowest along its path up to the hierarchy's root: a parent's limit binds
// its children. Version 2 (`cpu.max` under the "0::" path) first, then
// version 1 (`cpu.cfs_quota_us` / `cpu.cfs_period_us` under the path of
// the hierarchy with the cpu controller). `procSelfCgroup` is the text of
// /proc/self/cgroup; `cgroupRoot` where the hierarchies are mounted. No
// limit, or files that are missing or malformed, give nothing.
std::optional<double> cgroupCpuQuota(std::string_view procSelfCgroup, const std::string& cgroupRoot,
                                     const FileReader& read);

// The threads worth running: the quota rounded up, never more than the
// cores or the affinity mask allows, at least 1.
unsigned usableCpus(const CpuAllowance& allowance);

// The allowance of this process, from the kernel.
CpuAllowance currentCpuAllowance();

}  // namespace platform::http

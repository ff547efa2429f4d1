#include "platform/http/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace platform::http {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// A whole decimal number, nothing else.
std::optional<std::int64_t> wholeNumber(std::string_view s) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return n;
}

std::optional<double> ratio(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

// "max 100000" (no limit) or "150000 100000": quota and period in µs.
std::optional<double> fromCpuMax(std::string_view text) {
    text = trimmed(text);
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const auto quota = text.substr(0, blank);
    if (quota == "max") return std::nullopt;
    return ratio(wholeNumber(quota), wholeNumber(trimmed(text.substr(blank + 1))));
}

// cpu.cfs_quota_us is -1 without a limit.
std::optional<double> fromCfs(std::string_view quota, std::string_view period) {
    return ratio(wholeNumber(trimmed(quota)), wholeNumber(trimmed(period)));
}

struct CgroupLine {
    std::string_view controllers;  // empty for version 2
    std::string_view path;
};

std::vector<CgroupLine> cgroupLines(std::string_view text) {
    std::vector<CgroupLine> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        const auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const auto path = line.substr(second + 1);
        if (path.empty() || path.front() != '/') continue;
        lines.push_back({line.substr(first + 1, second - first - 1), path});
    }
    return lines;
}

bool hasController(std::string_view controllers, std::string_view name) {
    while (!controllers.empty()) {
        const auto comma = controllers.find(',');
        if (controllers.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) break;
        controllers.remove_prefix(comma + 1);
    }
    return false;
}

// The lowest limit from `path` up to the root of the hierarchy mounted at
// `mount`. A path that does not exist under the mount (a container that
// sees its own cgroup as the root) ends at the root, which is its cgroup.
template <typename LimitAt>
std::optional<double> lowestUpTo(const std::string& mount, std::string_view path, LimitAt limitAt) {
    std::optional<double> lowest;
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        if (auto limit = limitAt(mount + std::string(path))) lowest = lowest ? std::min(*lowest, *limit) : *limit;
        if (path.empty()) return lowest;
        path = path.substr(0, path.rfind('/'));
    }
}

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

std::optional<unsigned> affinityCount() {
    // Masks beyond the fixed cpu_set_t (more than 1024 CPUs) are sized up.
    for (std::size_t cpus = CPU_SETSIZE; cpus <= 1u << 20; cpus *= 2) {
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
        if (!set) return std::nullopt;
        CPU_ZERO_S(bytes, set.get());
        if (::sched_getaffinity(0, bytes, set.get()) == 0) {
            const int count = CPU_COUNT_S(bytes, set.get());
            return count > 0 ? std::optional<unsigned>(static_cast<unsigned>(count)) : std::nullopt;
        }
        if (errno != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> cgroupCpuQuota(std::string_view procSelfCgroup, const std::string& cgroupRoot,
                                     const FileReader& read) {
    const auto lines = cgroupLines(procSelfCgroup);
    for (const auto& line : lines) {
        if (!line.controllers.empty()) continue;
        // Unified alone, or beside version 1 hierarchies (hybrid).
        for (const std::string& mount : {cgroupRoot, cgroupRoot + "/unified"}) {
            auto quota = lowestUpTo(mount, line.path, [&](const std::string& dir) -> std::optional<double> {
                auto text = read(dir + "/cpu.max");
                return text ? fromCpuMax(*text) : std::nullopt;
            });
            if (quota) return quota;
        }
    }
    for (const auto& line : lines) {
        if (!hasController(line.controllers, "cpu")) continue;
        const std::string mount = cgroupRoot + "/" + std::string(line.controllers);
        return lowestUpTo(mount, line.path, [&](const std::string& dir) -> std::optional<double> {
            auto quota = read(dir + "/cpu.cfs_quota_us");
            auto period = read(dir + "/cpu.cfs_period_us");
            return quota && period ? fromCfs(*quota, *period) : std::nullopt;
        });
    }
    return std::nullopt;
}

unsigned usableCpus(const CpuAllowance& allowance) {
    unsigned cpus = std::max(allowance.cores, 1u);
    if (allowance.affinity) cpus = std::min(cpus, std::max(*allowance.affinity, 1u));
    if (allowance.quota && *allowance.quota > 0) {
        // Compared before converting: a huge quota must not overflow.
        const double wanted = std::ceil(*allowance.quota - 1e-9);
        if (wanted < static_cast<double>(cpus)) cpus = std::max(static_cast<unsigned>(wanted), 1u);
    }
    return cpus;
}

CpuAllowance currentCpuAllowance() {
    CpuAllowance allowance;
    allowance.cores = std::max(std::thread::hardware_concurrency(), 1u);
    allowance.affinity = affinityCount();
    if (auto self = readWhole("/proc/self/cgroup")) allowance.quota = cgroupCpuQuota(*self, "/sys/fs/cgroup", readWhole);
    return allowance;
}

}  // namespace platform::http

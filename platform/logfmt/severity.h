#pragma once
// The four severities of log records and sets of them, as the filter uses.

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace platform::logfmt {

enum class Severity { debug, info, warn, error };

// "debug", "info", "warn" or "error", as written into the log.
std::string_view name(Severity severity) noexcept;

class SeveritySet {
public:
    constexpr SeveritySet() = default;
    constexpr SeveritySet(std::initializer_list<Severity> severities) {
        for (Severity s : severities) insert(s);
    }
    // The severity given and every higher one.
    static constexpr SeveritySet atLeast(Severity least) {
        SeveritySet set;
        for (int s = static_cast<int>(least); s <= static_cast<int>(Severity::error); ++s) {
            set.insert(static_cast<Severity>(s));
        }
        return set;
    }

    constexpr void insert(Severity s) { bits_ |= bit(s); }
    constexpr bool contains(Severity s) const { return (bits_ & bit(s)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    friend constexpr bool operator==(SeveritySet, SeveritySet) = default;

private:
    static constexpr std::uint8_t bit(Severity s) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(s)); }
    std::uint8_t bits_ = 0;
};

}  // namespace platform::logfmt

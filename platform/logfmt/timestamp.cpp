/*
 * Formats a time point as UTC text by splitting it into a calendar date and a time of day, then
 * appending each part as zero-padded digits.
 */
#include "platform/logfmt/timestamp.h"

namespace platform::logfmt {
namespace {

// Digits come out lowest first and are then copied in reverse. The width is a minimum, so 5 at
// width 2 gives 05. The value must not be negative.
void appendDigits(std::string& out, long long value, int width) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 || n < width);
    while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

std::string formatTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto nanos = time_point_cast<nanoseconds>(time);
    // Rounding down, not toward zero, keeps the time of day non-negative for moments before 1970.
    const auto day = floor<days>(nanos);
    const year_month_day date{day};
    const hh_mm_ss clock{nanos - day};

    std::string out;
    out.reserve(30);
    appendDigits(out, static_cast<int>(date.year()), 4);
    out.push_back('-');
    appendDigits(out, static_cast<unsigned>(date.month()), 2);
    out.push_back('-');
    appendDigits(out, static_cast<unsigned>(date.day()), 2);
    out.push_back('T');
    appendDigits(out, clock.hours().count(), 2);
    out.push_back(':');
    appendDigits(out, clock.minutes().count(), 2);
    out.push_back(':');
    appendDigits(out, clock.seconds().count(), 2);
    long long fraction = clock.subseconds().count();
    if (fraction != 0) {
        // Nine digits stand for nanoseconds, and each stripped zero narrows the field: 50000000
        // becomes 5 at width 2, written .05 rather than .5.
        int width = 9;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --width;
        }
        out.push_back('.');
        appendDigits(out, fraction, width);
    }
    out.push_back('Z');
    return out;
}

}  // namespace platform::logfmt

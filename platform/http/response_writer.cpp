/*
 * Collects one reply in memory. Header slots below used_ belong to this reply and those from it on
 * are spare strings to assign into, while a status_ of 0 means none was chosen yet.
 */
#include "platform/http/response_writer.h"

#include <algorithm>

#include "platform/http/ascii.h"
#include "platform/http/kept_capacity.h"

namespace platform::http {

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
    auto same = [name](const Header& h) { return ascii::iequals(h.first, name); };
    const auto end = headers_.begin() + static_cast<std::ptrdiff_t>(used_);
    auto it = std::find_if(headers_.begin(), end, same);
    if (it != end) {
        it->second.assign(value);
        used_ = static_cast<std::size_t>(std::remove_if(std::next(it), end, same) - headers_.begin());
        return;
    }
    if (used_ == headers_.size()) headers_.emplace_back();
    headers_[used_].first.assign(name);
    headers_[used_].second.assign(value);
    ++used_;
}

void ResponseWriter::writeHeader(unsigned status) {
    if (status_ == 0) status_ = status;
}

void ResponseWriter::write(std::string_view data) {
    writeHeader(200);
    body_.append(data);
}

void ResponseWriter::write(std::string&& data) {
    writeHeader(200);
    // Only an empty body can be replaced by a move; text written earlier would be lost, so later
    // data is appended instead.
    if (body_.empty()) {
        body_ = std::move(data);
    } else {
        body_.append(data);
    }
}

void ResponseWriter::write(std::string&& data, platform::budget::Lease lease) {
    write(std::move(data));
    bodyLease_ = std::move(lease);
}

void ResponseWriter::reset() {
    status_ = 0;
    used_ = 0;
    // Assigning a new string lets the old buffer go, where clear() would keep its capacity.
    body_ = std::string();
    bodyLease_.reset();  // after the body it accounts for
    if (capacityHeld(headers_) > kKeptHeaderBytes) headers_ = std::vector<Header>();
}

}  // namespace platform::http

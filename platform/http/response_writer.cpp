#include "platform/http/response_writer.h"

#include <algorithm>

#include "platform/http/ascii.h"

namespace platform::http {

void ResponseWriter::setHeader(std::string_view name, std::string value) {
    auto same = [name](const auto& h) { return ascii::iequals(h.first, name); };
    auto it = std::find_if(headers_.begin(), headers_.end(), same);
    if (it == headers_.end()) {
        headers_.emplace_back(std::string(name), std::move(value));
        return;
    }
    it->second = std::move(value);
    headers_.erase(std::remove_if(std::next(it), headers_.end(), same), headers_.end());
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
    if (body_.empty()) {
        body_ = std::move(data);
    } else {
        body_.append(data);
    }
}

}  // namespace platform::http

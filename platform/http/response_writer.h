#pragma once
// What a handler answers with. The connection turns it into the HTTP reply
// once the handler's coroutine has finished.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

class ResponseWriter {
public:
    // Replaces any header of that name (ASCII case-insensitive).
    void setHeader(std::string_view name, std::string value);
    // Fixes the status; the first call wins, later ones are ignored.
    void writeHeader(unsigned status);
    // Appends to the body; implies writeHeader(200) when no status was set.
    void write(std::string_view data);
    // Takes over a whole body without copying; implies writeHeader(200).
    void write(std::string&& data);
    // Resolves write("text"), which would otherwise fit both overloads above.
    void write(const char* data) { write(std::string_view(data)); }

    unsigned status() const { return status_ == 0 ? 200 : status_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    std::string& body() { return body_; }
    const std::string& body() const { return body_; }

private:
    unsigned status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
};

}  // namespace platform::http

#pragma once
// What a handler answers with. The connection turns it into the HTTP reply
// once the handler's coroutine has finished. A connection keeps one writer
// for all its requests, so header strings keep their room from one reply to
// the next instead of being allocated for each.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/budget/lease.h"

namespace platform::http {

class ResponseWriter {
public:
    using Header = std::pair<std::string, std::string>;

    // Replaces any header of that name (ASCII case-insensitive).
    void setHeader(std::string_view name, std::string_view value);
    // Fixes the status; the first call wins, later ones are ignored.
    void writeHeader(unsigned status);
    // Appends to the body; implies writeHeader(200) when no status was set.
    void write(std::string_view data);
    // Takes over a whole body without copying; implies writeHeader(200).
    void write(std::string&& data);
    // The same, with the lease that accounts for the body's memory: held
    // until the writer is reset (the reply sent) or goes.
    void write(std::string&& data, platform::budget::Lease lease);
    // Resolves write("text"), which would otherwise fit both overloads above.
    void write(const char* data) { write(std::string_view(data)); }

    unsigned status() const { return status_ == 0 ? 200 : status_; }
    // In the order first set.
    std::span<const Header> headers() const { return {headers_.data(), used_}; }
    std::string& body() { return body_; }
    const std::string& body() const { return body_; }

    // Empties the writer for the next reply. The body is let go, and so is
    // the room of headers beyond kKeptHeaderBytes, so one large reply does
    // not pin memory on a connection for as long as it stays open.
    void reset();

    static constexpr std::size_t kKeptHeaderBytes = 4 * 1024;

private:
    unsigned status_ = 0;
    // The first used_ are this reply's headers; the rest are spare room.
    std::vector<Header> headers_;
    std::size_t used_ = 0;
    std::string body_;
    platform::budget::Lease bodyLease_;
};

}  // namespace platform::http

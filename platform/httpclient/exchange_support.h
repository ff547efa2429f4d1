#pragma once
// What the exchange and its parts share: how failures read, which
// URLs may be requested, dropping headers on redirects, and finding the
// io_context behind a coroutine's executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace platform::httpclient {

// `Get "URL": reason`, with the method named as "Get", "Post", ... and a
// password in the URL's userinfo shown as "***" (failures are logged).
platform::Failure exchangeFailure(std::string_view method, std::string_view url, std::string_view reason);

// The URL as a failure may show it.
std::string redactedUrl(std::string_view url);

// Only http and https URLs with a host are requested.
platform::Status checkRequestUrl(const std::string& url);

bool equalsIgnoringCase(std::string_view a, std::string_view b);

void dropHeaders(std::vector<std::pair<std::string, std::string>>& headers, const std::vector<std::string>& names);

// The io_context behind a coroutine's executor (plain or a strand of it);
// null for any other executor.
boost::asio::io_context* ioContextOf(const boost::asio::any_io_executor& executor);

}  // namespace platform::httpclient

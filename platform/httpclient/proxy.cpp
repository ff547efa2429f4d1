/*
 * Decides which proxy, if any, a URL is to be fetched through, from settings read out of the
 * environment. proxyFor picks the proxy by scheme, then drops it for local hosts and for those
 * that the NO_PROXY list exempts; an empty result means a direct connection. Hosts and list
 * entries are lowered first, and IP addresses are brought into one 16-byte form, so that both
 * sides can be compared directly.
 */
#include "platform/httpclient/proxy.h"

#include "platform/strconv/ascii.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/url/url.h"

namespace platform::httpclient {
namespace {

// The upper-case name wins. A variable that is set but empty counts as unset, so the lower-case
// one is still tried.
std::string envAny(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

std::string lower(std::string_view text) { return platform::strconv::ascii::toLower(text); }

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// An address as 16 bytes; IPv4 is held in its IPv4-mapped IPv6 form so that
// both families compare alike.
using Address = std::array<unsigned char, 16>;

std::optional<Address> parseIp(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // inet_pton needs a terminated string, which a view into a longer text does not give.
    std::string buffer(text);
    Address address{};
    in_addr v4{};
    if (inet_pton(AF_INET, buffer.c_str(), &v4) == 1) {
        address[10] = address[11] = 0xff;
        std::memcpy(&address[12], &v4, 4);
        return address;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, buffer.c_str(), &v6) == 1) {
        std::memcpy(address.data(), &v6, 16);
        return address;
    }
    return std::nullopt;
}

bool isV4(const Address& a) {
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0) return false;
    }
    return a[10] == 0xff && a[11] == 0xff;
}

bool isLoopback(const Address& a) {
    if (isV4(a)) return a[12] == 127;
    for (int i = 0; i < 15; ++i) {
        if (a[i] != 0) return false;
    }
    return a[15] == 1;
}

bool prefixMatches(const Address& a, const Address& network, int bits) {
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        // Whole bytes are compared first, then the leading bits of the next: with 108 bits, 13
        // bytes match in full and the 14th under mask 0xf0. With 0 bits every address matches.
        unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((a[i] & mask) != (network[i] & mask)) return false;
    }
    return true;
}

// "10.0.0.0/8" or "fd00::/8".
bool cidrContains(std::string_view cidr, const Address& address) {
    auto slash = cidr.find('/');
    auto network = parseIp(cidr.substr(0, slash));
    std::string_view bitsText = cidr.substr(slash + 1);
    // At most three digits, so the number below cannot overflow before its range is checked.
    if (!network || bitsText.empty() || bitsText.size() > 3) return false;
    int bits = 0;
    for (char c : bitsText) {
        if (c < '0' || c > '9') return false;
        bits = bits * 10 + (c - '0');
    }
    const bool v4 = isV4(*network);
    if (bits > (v4 ? 32 : 128)) return false;
    if (v4 != isV4(address)) return false;
    // An IPv4 address starts after 96 bits of the mapped form, so "/8" compares 104 bits. The
    // families must agree beforehand, which keeps "::/0" from covering IPv4 hosts.
    return prefixMatches(address, *network, v4 ? bits + 96 : bits);
}

// Splits "host:port" or "[v6]:port"; no port when there is none.
void splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
    host = entry;
    port = {};
    if (!entry.empty() && entry.front() == '[') {
        auto close = entry.find(']');
        if (close == std::string_view::npos) return;
        host = entry.substr(1, close - 1);
        if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
        return;
    }
    auto colon = entry.find(':');
    // Only a single colon separates a port. "2001:db8::1" has several and is kept whole as the
    // host.
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
    }
}

// Whether NO_PROXY exempts the host (lower-case, no brackets) and port.
bool exempt(std::string_view noProxy, const std::string& host, std::string_view port,
            const std::optional<Address>& ip) {
    while (!noProxy.empty()) {
        auto comma = noProxy.find(',');
        std::string entry = lower(trim(noProxy.substr(0, comma)));
        noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.find('/') != std::string::npos) {
            // Ranges apply only to a host written as an address; names are not resolved to test
            // them.
            if (ip && cidrContains(entry, *ip)) return true;
            continue;
        }
        std::string_view entryHost, entryPort;
        splitHostPort(entry, entryHost, entryPort);
        if (entryHost.empty()) continue;
        const bool portOk = entryPort.empty() || entryPort == port;
        if (auto entryIp = parseIp(entryHost)) {
            if (ip && *ip == *entryIp && portOk) return true;
            continue;
        }
        // "*.example.com" is reduced to ".example.com", which matches "a.example.com" but not
        // "example.com" itself.
        if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
        bool matches;
        if (entryHost.front() == '.') {
            matches = host.ends_with(entryHost);
        } else {
            // A plain name covers itself and its subdomains. The dot check stops "example.com"
            // from matching "badexample.com", where the character before the suffix is "d".
            matches = host == entryHost ||
                      (host.size() > entryHost.size() && host.ends_with(entryHost) &&
                       host[host.size() - entryHost.size() - 1] == '.');
        }
        if (matches && portOk) return true;
    }
    return false;
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
    return ProxyEnv{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                    envAny("ALL_PROXY", "all_proxy"), envAny("NO_PROXY", "no_proxy")};
}

std::string proxyFor(std::string_view url, const ProxyEnv& env) {
    auto parsed = platform::url::parseUrl(url);
    if (!parsed) return {};
    const std::string& scheme = parsed->scheme;
    std::string proxy;
    if (scheme == "http") {
        proxy = env.httpProxy;
    } else if (scheme == "https") {
        proxy = env.httpsProxy;
    } else {
        return {};
    }
    // The general proxy is only a fallback, used when the one for the scheme is empty.
    if (proxy.empty()) proxy = env.allProxy;
    if (proxy.empty()) return {};

    std::string host = lower(parsed->host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Local hosts go direct whatever NO_PROXY says, as do loopback addresses below.
    if (host.empty() || host == "localhost") return {};
    auto ip = parseIp(host);
    if (ip && isLoopback(*ip)) return {};

    std::string port = parsed->port;
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    if (exempt(env.noProxy, host, port, ip)) return {};
    return proxy;
}

}  // namespace platform::httpclient

/*
 * Decides from a request's headers and token whether the server answers it. The checks run in a
 * fixed order: Host must name the server, then the token must match, from the query or the cookie,
 * and a method other than GET or HEAD must also bring an Origin that passes the same test as Host.
 * The address parsers beneath work on the text alone and look nothing up. Nothing is kept between
 * calls: what the server is bound to comes in as an argument.
 */
#include "serve/request_rules.h"

#include <cctype>

namespace serve {

namespace {

std::string lower(std::string text)
{
    // The cast matters: std::tolower is undefined for a negative char, which a header byte above
    // 127 can be.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Compares in a time that does not depend on where the texts differ, so that a token cannot
// be guessed a byte at a time.
bool sameSecret(const std::string& a, const std::string& b)
{
    // The lengths count because the loop wraps around b: "abab" against "ab" agrees in every byte
    // and is refused only by this 1.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % (b.empty() ? 1 : b.size())]);
    // An empty b never matches, so an unset token admits nobody, not even a request that sends an
    // empty one.
    return diff == 0 && !b.empty();
}

std::string trim(const std::string& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return text.substr(begin, end - begin);
}

bool isIpv4(const std::string& text)
{
    int parts = 0;
    size_t at = 0;
    while (true) {
        size_t digits = 0;
        unsigned value = 0;
        // Stopping after a fourth digit keeps value at 9999 or less however long the run is, and
        // the check below then refuses it.
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 4)
            value = value * 10 + unsigned(text[at++] - '0'), ++digits;
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++parts;
        if (at == text.size()) return parts == 4;
        if (text[at] != '.' || parts == 4) return false;
        ++at;
    }
}

bool isIpv6(const std::string& text)
{
    if (text.find(':') == std::string::npos) return false;
    const size_t gap = text.find("::");
    // Searching from gap + 1 lets the two overlap, so ":::" is refused as well as "1::2::3".
    if (gap != std::string::npos && text.find("::", gap + 1) != std::string::npos) return false;
    int groups = 0;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(':', at);
        if (end == std::string::npos) end = text.size();
        const std::string group = text.substr(at, end - at);
        if (!group.empty()) {
            if (end == text.size() && group.find('.') != std::string::npos) {
                if (!isIpv4(group)) return false;
                groups += 2;
            } else {
                if (group.size() > 4) return false;
                for (const char c : group)
                    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
                ++groups;
            }
        } else if (at != 0 && end != text.size() && (gap == std::string::npos || at != gap + 1)) {
            return false;   // an empty group only as part of the one "::"
        }
        at = end + 1;
    }
    // The "::" stands for at least one zero group, so at most seven others may be written; without
    // it all eight are needed.
    return gap != std::string::npos ? groups < 8 : groups == 8;
}

// Host without its port, or "" when the value has no ":PORT" for this port.
std::string hostPart(const std::string& host, int port)
{
    const std::string suffix = ":" + std::to_string(port);
    // Matching from the end leaves the colons of IPv6 alone: "[::1]:8080" gives "[::1]" for port
    // 8080.
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
        return "";
    return host.substr(0, host.size() - suffix.size());
}

}  // namespace

bool isAddressLiteral(const std::string& text) { return isIpv4(text) || isIpv6(text); }

bool isLoopback(const std::string& address)
{
    // isIpv4 goes first so that a name such as "127.example" does not pass by its prefix.
    return (isIpv4(address) && address.compare(0, 4, "127.") == 0) || lower(address) == "::1";
}

bool isWildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

std::string urlHost(const std::string& address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

std::string exposureWarning(const std::string& address)
{
    if (isLoopback(address)) return "";
    return "listening on " + address + ", not on this machine alone: anyone who can reach it and has the token can "
                                       "see the pictures";
}

std::string cookieName(int port) { return "cedd_" + std::to_string(port); }

bool hostAllowed(const std::string& host, const Served& served)
{
    const std::string name = lower(hostPart(trim(host), served.port));
    if (name.empty()) return false;
    if (name == lower(urlHost(served.address))) return true;
    if (isLoopback(served.address) && name == "localhost") return true;
    // Listening on every interface: any address of this machine, but never a name, which
    // another site could make lead here.
    if (isWildcard(served.address)) {
        // The literal is not compared with the machine's interfaces. "localhost" is a name, so it
        // is refused here.
        if (isIpv4(name)) return true;
        return name.size() > 2 && name.front() == '[' && name.back() == ']' && isIpv6(name.substr(1, name.size() - 2));
    }
    return false;
}

std::string cookieValue(const std::string& header, const std::string& name, bool& found)
{
    found = false;
    size_t at = 0;
    while (at <= header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        const std::string pair = trim(header.substr(at, end - at));
        const size_t equals = pair.find('=');
        if (equals != std::string::npos && trim(pair.substr(0, equals)) == name) {
            // The first cookie of that name wins, and found tells an empty value from an absent
            // one. Only the first "=" splits: "a=b=c" gives "b=c".
            found = true;
            return trim(pair.substr(equals + 1));
        }
        at = end + 1;
    }
    return "";
}

Admission admit(const RequestFacts& request, const Served& served, std::string& why)
{
    if (!hostAllowed(request.host, served)) {
        why = "this server answers only to its own address (Host " + urlHost(served.address) + ":" +
              std::to_string(served.port) + ")";
        return Admission::Forbidden;
    }
    bool hasCookie = false;
    const std::string cookie = cookieValue(request.cookie, cookieName(served.port), hasCookie);
    // A wrong ?token= does not refuse by itself: a matching cookie still admits the request, as
    // Allowed.
    const bool byToken = request.hasToken && sameSecret(request.token, served.token);
    if (!byToken && !(hasCookie && sameSecret(cookie, served.token))) {
        why = "open the address the server printed (with its token)";
        return Admission::Forbidden;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        const std::string origin = lower(trim(request.origin));
        const std::string scheme = "http://";
        // The scheme is tested first because substr throws on a text shorter than it; an absent
        // Origin or "null" is refused there.
        if (origin.compare(0, scheme.size(), scheme) != 0 || !hostAllowed(origin.substr(scheme.size()), served)) {
            why = "a change is accepted only from the server's own page (Origin)";
            return Admission::Forbidden;
        }
    }
    return byToken ? Admission::TokenGiven : Admission::Allowed;
}

}  // namespace serve

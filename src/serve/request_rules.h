#pragma once
// Who may talk to `cedd-search serve`: the rules every request meets before a route sees it,
// as plain functions of the request's headers, so that a table of cases can test them.
//  - Host must name the server as it was bound (ADDR:PORT), or localhost:PORT when it listens
//    on a loopback address: a page of another site whose name was made to lead here (DNS
//    rebinding) sends its own name and is refused.
//  - The token, in the cookie cedd_PORT or as ?token=, must be the server's.
//  - A request that changes something (POST) also needs Origin to be the served origin, so
//    that another site's form cannot post with the cookie.

#include <string>

namespace serve {

struct Served {
    std::string address;   // as bound: "127.0.0.1", "::1", "0.0.0.0"
    int port = 0;
    std::string token;
};

struct RequestFacts {
    std::string method;   // "GET", "POST", ...
    std::string host;     // the Host header ("" when absent)
    std::string origin;   // the Origin header ("" when absent)
    std::string cookie;   // every Cookie header, joined with "; "
    std::string token;    // the ?token= parameter ("" when absent)
    bool hasToken = false;
};

enum class Admission {
    Allowed,
    TokenGiven,   // allowed through ?token=: the page's first request sets the cookie from it
    Forbidden,
};

// The verdict on a request, with why when it is forbidden (for the 403's text).
Admission admit(const RequestFacts& request, const Served& served, std::string& why);

// Whether a Host header value names this server.
bool hostAllowed(const std::string& host, const Served& served);
// The cookie's name: cedd_PORT, so that two servers on one host keep their own.
std::string cookieName(int port);
// The value of the cookie called name in a Cookie header, or "" with found false.
std::string cookieValue(const std::string& header, const std::string& name, bool& found);
// Whether address is a loopback address (127.0.0.0/8, ::1).
bool isLoopback(const std::string& address);
// Whether address is the wildcard (0.0.0.0, ::) that listens on every interface.
bool isWildcard(const std::string& address);
// Whether text is an IPv4 dotted quad or an IPv6 address (without brackets).
bool isAddressLiteral(const std::string& text);
// How the address appears in a URL or Host header: IPv6 in brackets.
std::string urlHost(const std::string& address);
// What the command warns of when it listens on address: "" on a loopback address, else that
// the pictures are open to whoever reaches it with the token.
std::string exposureWarning(const std::string& address);

}  // namespace serve

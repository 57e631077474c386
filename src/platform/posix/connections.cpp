/*
 * Finds which of the process's own descriptors is a given TCP connection by comparing its ports
 * and peer address, and asks without waiting whether a socket's peer has gone. The descriptor
 * returned is still owned by whoever opened it.
 */
#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/platform.h"

namespace platform {

namespace {

// Any other family, such as a Unix socket, gives -1, which equals no port number.
int portOf(const sockaddr_storage& a)
{
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

}  // namespace

int acceptedSocket(int localPort, const std::string& remoteAddress, int remotePort)
{
    // The descriptors open, as the system lists them: fewer to try than the limit's range.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (const dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        // Passes over "." and "..", which are not numbers, and the descriptor this listing itself
        // reads from.
        if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        struct stat st;
        if (fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        // A listening socket has no peer, so getpeername() fails and it is never taken for the
        // connection accepted on its port.
        if (getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;
        if (portOf(local) != localPort || portOf(peer) != remotePort) continue;
        char host[NI_MAXHOST];
        if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, host, sizeof host, nullptr, 0,
                        NI_NUMERICHOST) != 0 ||
            remoteAddress != host)
            continue;
        found = int(fd);
        break;
    }
    closedir(dir);
    return found;
}

bool peerGone(int socket)
{
    // The timeout of 0 makes poll() answer at once. POLLRDHUP is also reported when the peer has
    // only shut down its sending side.
    pollfd p{socket, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace platform

/*
 * Running a discovery: the sockets (one UDP socket per method on an
 * ephemeral port, so every answer is a unicast reply to it: WS-Discovery
 * matches are sent to the probe's source, an mDNS query from a port other
 * than 5353 gets a legacy unicast response, RFC 6762 6.7, and the NetBIOS
 * name service answers the request's source), the sends on every IPv4
 * interface, the wait for answers until the caller's limit or cancel, the
 * follow-up queries (WS-Discovery Resolve and metadata Get, mDNS SRV, A,
 * AAAA and device-info TXT), and the two name resolvers.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "vd3c_disc/disc.h"
#include "vd3c_util/alloc.h"

namespace {

constexpr int kWsdPort = 3702, kMdnsPort = 5353, kNbPort = 137;
constexpr int kMaxIfaces = 16;
constexpr int kMaxEndpoints = 32;  /* WS-Discovery endpoints followed up */
constexpr int kMaxFetches = 16;    /* metadata Gets of one discovery */
constexpr int kFetchMs = 2000;     /* longest metadata Get */
constexpr size_t kFetchMax = VD3C_DISC_XML_MAX + 4096; /* a Get's reply, headers included */
constexpr int kMaxRecords = 256;   /* mDNS records kept */
constexpr int kMaxAsked = 128;     /* mDNS follow-up queries sent */
constexpr int kMaxDatagrams = 4096; /* datagrams read from one socket per discovery */

// One IPv4 address of an interface; bcast is filled in only when has_bcast is set.
struct iface {
    in_addr addr, bcast;
    int has_bcast;
};

// A WS-Discovery endpoint as seen from one IPv4 address. The same id answering from two addresses
// takes two entries, each with its own Resolve and Get.
struct endpoint {
    char id[VD3C_DISC_NAME];
    // Message id of our Resolve; a ResolveMatch counts only if it relates to this id.
    char resolve_id[48];
    uint8_t from[4];
    int resolved; /* a ResolveMatch (or XAddrs in the match) was seen */
    // Set before the Get is made, so an endpoint gets one attempt whether or not it succeeds.
    int fetched;
};

// A follow-up query already sent, kept so that it is not sent twice by ask() and can be repeated
// by send_round().
struct asked {
    int type;
    char name[256];
};

// State of one discovery, shared by the senders and readers below. Only the sockets have initial
// values; vd3c_disc_run must set the rest before use.
struct run {
    vd3c_disc_list *l;
    const vd3c_disc_stop *st;
    // Start of the discovery; times stored in the list are milliseconds from here.
    long long t0;
    iface ifs[kMaxIfaces];
    int n_if;
    int wsd = -1, mdns = -1, nb = -1;
    int wsd6 = -1, mdns6 = -1;          /* the same over IPv6 link-local multicast */
    unsigned if6[kMaxIfaces];           /* interfaces with IPv6 multicast */
    int n_if6;
    // Datagrams read per method: 0 WS-Discovery, 1 mDNS, 2 NetBIOS. The IPv4 and IPv6 sockets of a
    // method share one count.
    int reads[3];
    // Stays the same through all rounds, so a late answer to the first probe is still accepted
    // after the second went out.
    char probe_id[48];
    endpoint ep[kMaxEndpoints];
    int n_ep;
    int fetches;
    // Every query of a method carries the same id, and replies with another id are ignored.
    uint16_t mdns_id, nb_id;
    vd3c_dns_rr *rec; /* kMaxRecords */
    int n_rec;
    asked *ask; /* kMaxAsked */
    int n_ask;
    void (*found)(void *, const vd3c_disc_server *);
    void *arg;
};

long long now_ms() { return vd3c_disc_now_ms(); }

// Resetting to -1 makes a second close harmless, and poll() skips negative descriptors, so a
// closed socket simply drops out of the wait.
void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

/* A non-blocking UDP socket of family (AF_INET, AF_INET6) on an ephemeral
 * port, multicast kept on the link (TTL/hops 1) and looped back to this
 * host's own announcers; broadcast allowed when asked (IPv4). -1 on
 * failure. */
int udp_socket(int family, bool broadcast)
{
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    int one = 1, hops = 1;
    // The zeroed address means any local address and port 0, for which the kernel picks a free
    // port.
    sockaddr_storage any = {};
    any.ss_family = (sa_family_t)family;
    socklen_t len = sizeof(sockaddr_in);
    // The IPv6 socket takes IPv6 traffic only; IPv4 has a socket of its own.
    if (family == AF_INET6) {
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
        len = sizeof(sockaddr_in6);
    } else {
        // The IPv4 multicast options take an unsigned char here, the IPv6 ones above an int.
        unsigned char ttl = 1, loop = 1;
        if (broadcast)
            (void)setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    }
    if (bind(fd, (sockaddr *)&any, len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The interfaces of this host (loopback left out): the IPv4 ones with
 * their broadcast address into r.ifs, the IPv6 ones with multicast (each
 * once) into r.if6. */
void list_ifaces(run &r)
{
    r.n_if = r.n_if6 = 0;
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return;
    for (ifaddrs *a = all; a; a = a->ifa_next) {
        // getifaddrs() may list an interface with a null address, which must be skipped before the
        // family is read.
        if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        // There is one list node per address, so an interface with two IPv4 addresses takes two
        // slots and is sent to from both.
        if (a->ifa_addr->sa_family == AF_INET && r.n_if < kMaxIfaces) {
            iface &f = r.ifs[r.n_if++];
            f.addr = ((sockaddr_in *)a->ifa_addr)->sin_addr;
            // The flag has to be tested first: on a point-to-point link the same field holds the
            // peer's address.
            f.has_bcast = (a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr;
            if (f.has_bcast)
                f.bcast = ((sockaddr_in *)a->ifa_broadaddr)->sin_addr;
        } else if (a->ifa_addr->sa_family == AF_INET6 && (a->ifa_flags & IFF_MULTICAST) &&
                   r.n_if6 < kMaxIfaces) {
            // Several IPv6 addresses on one interface lead to the same index, which is kept once.
            // Index 0 means the lookup failed and is treated as already seen.
            unsigned idx = if_nametoindex(a->ifa_name);
            bool seen = idx == 0;
            for (int i = 0; i < r.n_if6 && !seen; i++)
                seen = r.if6[i] == idx;
            if (!seen)
                r.if6[r.n_if6++] = idx;
        }
    }
    freeifaddrs(all);
}

/* Sends to a link-local IPv6 group out of every IPv6 interface. */
void send6_all(const run &r, int fd, const char *group, int port, const void *msg, size_t len)
{
    // Callers pass the IPv6 sockets unchecked, so a socket that was not opened is handled here.
    if (fd < 0)
        return;
    for (int i = 0; i < r.n_if6; i++) {
        sockaddr_in6 to = {};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons((uint16_t)port);
        // The interface is named twice, in the destination's scope and in IPV6_MULTICAST_IF below,
        // as a link-local group exists on every link.
        to.sin6_scope_id = r.if6[i];
        inet_pton(AF_INET6, group, &to.sin6_addr);
        unsigned idx = r.if6[i];
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx);
        (void)sendto(fd, msg, len, 0, (sockaddr *)&to, sizeof to);
    }
}

/* Sends to a multicast group out of every interface, or to every
 * interface's broadcast address (group NULL). */
void send_all(const run &r, int fd, const char *group, int port, const void *msg, size_t len)
{
    for (int i = 0; i < r.n_if; i++) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)port);
        // The outgoing interface is a socket option, so it is set again before each send. Without
        // a group, interfaces that have no broadcast address are passed over.
        if (group) {
            (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &r.ifs[i].addr, sizeof r.ifs[i].addr);
            inet_pton(AF_INET, group, &to.sin_addr);
        } else if (r.ifs[i].has_bcast)
            to.sin_addr = r.ifs[i].bcast;
        else
            continue;
        (void)sendto(fd, msg, len, 0, (sockaddr *)&to, sizeof to);
    }
}

// Writes a random UUID as a URN: 9 + 36 characters and the NUL make 46 bytes, which fit the
// 48-byte id buffers.
void new_uuid(char *out, size_t cap)
{
    uint8_t b[16] = {};
    (void)vd3c_random(b, sizeof b);
    // Puts version 4 in the high half of byte 6 (0xAB becomes 0x4B) and the variant in the top two
    // bits of byte 8 (0xFF becomes 0xBF).
    b[6] = (uint8_t)((b[6] & 0x0F) | 0x40);
    b[8] = (uint8_t)((b[8] & 0x3F) | 0x80);
    snprintf(out, cap,
             "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
             b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
}

uint16_t new_id()
{
    uint16_t v = 0;
    (void)vd3c_random(&v, sizeof v);
    return v;
}

/* Waits for one of fds (n, -1 entries skipped) or the cancel, at most ms:
 * 1 something to read, 0 nothing, -3 cancelled. */
int wait_any(const vd3c_disc_stop *st, const int *fds, int n, int ms, short *rev)
{
    // Cancel is checked before the wait and again after it, so one that is already set costs no
    // wait and one that comes during it is noticed on waking.
    if (st && st->cancelled && st->cancelled(st->ctx))
        return -3;
    // Room for seven sockets and the cancel descriptor.
    pollfd p[8];
    int np = 0;
    // Entries of -1 are copied too. poll() ignores them and reports 0, which keeps rev[i] in line
    // with fds[i].
    for (int i = 0; i < n && np < 7; i++)
        p[np++] = {fds[i], POLLIN, 0};
    int cfd = st ? st->fd : -1;
    if (cfd >= 0)
        p[np++] = {cfd, POLLIN, 0};
    // A negative timeout would make poll() wait forever, so a moment already past becomes 0.
    int k = poll(p, (nfds_t)np, ms < 0 ? 0 : ms);
    // A signal is treated like a timeout. On other errors rev is not written, so callers must set
    // it to 0 beforehand.
    if (k < 0 && errno != EINTR)
        return 0;
    // Empties the wake-up descriptor so that it does not end the next wait at once. The loop stops
    // when a read no longer yields 8 bytes, so st->fd must be non-blocking.
    if (cfd >= 0 && (p[np - 1].revents & POLLIN)) {
        uint64_t v;
        while (read(cfd, &v, sizeof v) == (ssize_t)sizeof v) {
        }
    }
    // A wake-up alone is not a cancel; the callback decides.
    if (st && st->cancelled && st->cancelled(st->ctx))
        return -3;
    for (int i = 0; i < n; i++)
        rev[i] = p[i].revents;
    return k > 0 ? 1 : 0;
}

// before is the list length ahead of the merge, so only an entry that was added is reported, not
// one that was updated. The pointer leads into the list, where later merges may change or move the
// entry, so the callback must copy what it wants to keep.
void note_new(run &r, int before)
{
    if (r.found)
        for (int i = before; i < r.l->n; i++)
            r.found(r.arg, &r.l->s[i]);
}

void merge(run &r, const vd3c_disc_answer &a)
{
    int before = r.l->n;
    // Times are relative to the start of the discovery.
    vd3c_disc_merge(r.l, &a, now_ms() - r.t0);
    note_new(r, before);
}

/* ---- WS-Discovery ---- */

/* The metadata Get: one HTTP POST to the address that answered, bounded in
 * size and time (and by the discovery's own end and cancel). */
void fetch(run &r, endpoint &e, int port, const char *path, long long end)
{
    char req[1024], body[768], id[48];
    new_uuid(id, sizeof id);
    size_t bn = vd3c_wsd_get(body, sizeof body, id, e.id);
    char host[20];
    inet_ntop(AF_INET, e.from, host, sizeof host);
    int hn = snprintf(req, sizeof req,
                      "POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/soap+xml\r\n"
                      "User-Agent: vdsmb3c\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                      path, host, port, bn);
    // snprintf() returns the length it needed even when it cut the text, so this also catches
    // headers too long for req. The body is copied only when both parts fit.
    if (!bn || hn <= 0 || (size_t)hn + bn >= sizeof req)
        return;
    memcpy(req + hn, body, bn);
    size_t rn = (size_t)hn + bn;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0)
        return;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    memcpy(&to.sin_addr, e.from, 4);
    // The earlier of two limits: with 500 ms of the discovery left, the Get has 500 ms and not
    // 2000.
    long long deadline = now_ms() + kFetchMs;
    if (deadline > end)
        deadline = end;
    vd3c_buf in = {};
    size_t sent = 0;
    // On a non-blocking socket EINPROGRESS is the normal result. The loop then waits for the
    // socket to become writable, and a failed connection shows up as an error of send().
    bool ok = connect(fd, (sockaddr *)&to, sizeof to) == 0 || errno == EINPROGRESS;
    while (ok) {
        long long left = deadline - now_ms();
        if (left <= 0)
            break;
        // Waits to write until the whole request is out, and to read from then on.
        pollfd p = {fd, (short)(sent < rn ? POLLOUT : POLLIN), 0};
        // With no descriptors and no wait this only asks whether the discovery was cancelled; rev
        // is not touched, so null will do.
        int w = wait_any(r.st, &p.fd, 0, 0, nullptr);
        if (w == -3)
            break;
        // Waits in slices of at most 100 ms, so that a cancel is noticed soon even while the
        // device stays silent.
        int k = poll(&p, 1, left > 100 ? 100 : (int)left);
        if (k <= 0)
            continue;
        if (sent < rn) {
            // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a
            // SIGPIPE, which by default ends the process. A short send is continued from offset
            // sent.
            ssize_t s = send(fd, req + sent, rn - sent, MSG_NOSIGNAL);
            if (s <= 0 && errno != EAGAIN)
                break;
            if (s > 0)
                sent += (size_t)s;
            continue;
        }
        char chunk[4096];
        ssize_t g = recv(fd, chunk, sizeof chunk, 0);
        if (g < 0 && errno == EAGAIN)
            continue;
        // 0 means the device closed the connection, which is how the reply ends after "Connection:
        // close".
        if (g <= 0)
            break;
        if (in.n + (size_t)g > kFetchMax)
            break; /* larger than any metadata: left unread */
        vd3c_buf_put(&in, chunk, (size_t)g);
    }
    close(fd);
    const char *b = nullptr;
    size_t bl = 0;
    vd3c_buf dech = {};
    vd3c_wsd_msg *m = (vd3c_wsd_msg *)vd3c_calloc(1, sizeof *m);
    // Whatever ended the loop, the bytes received are judged here: they must hold an HTTP body
    // that parses as a message of kind 3, else nothing is merged.
    if (m && in.p && !in.oom && vd3c_http_body(in.p, in.n, &b, &bl, &dech) == 0 &&
        vd3c_wsd_parse(b, bl, m) == 0 && m->kind == 3) {
        char name[VD3C_DISC_NAME], wg[VD3C_DISC_NAME];
        vd3c_wsd_computer(m->computer, name, wg);
        vd3c_disc_addr a = {4, {}, 0};
        memcpy(a.a, e.from, 4);
        vd3c_disc_answer ans = {};
        ans.method = VD3C_DISC_WSD;
        ans.name = name;
        ans.workgroup = wg;
        ans.model = m->model[0] ? m->model : m->friendly;
        // The id leads the merge to the entry that the probe match created, which gets its name,
        // workgroup and model this way.
        ans.wsd_id = e.id;
        ans.n_addr = 1;
        ans.addr = &a;
        merge(r, ans);
    }
    // Freed after the merge, since ans.model points into m.
    free(m);
    vd3c_buf_free(&dech);
    vd3c_buf_free(&in);
}

/* The answers waiting on fd (the IPv4 or the IPv6 socket). An answer over
 * IPv6 adds the address it came from; the Resolve and the metadata Get are
 * made over IPv4 only. */
void wsd_read(run &r, int fd, long long end)
{
    // The extra byte reveals oversized datagrams: one that was cut to the buffer still measures
    // VD3C_DISC_XML_MAX + 1 and is skipped below.
    char *buf = (char *)vd3c_malloc(VD3C_DISC_XML_MAX + 1);
    vd3c_wsd_msg *m = (vd3c_wsd_msg *)vd3c_malloc(sizeof *m);
    // At most 64 datagrams per call, so that a busy socket does not keep the others waiting. What
    // is left makes the next poll() return at once. If an allocation failed, the loop does not
    // run.
    for (int burst = 0; buf && m && burst < 64 && r.reads[0] < kMaxDatagrams; burst++) {
        sockaddr_storage ss = {};
        socklen_t fl = sizeof ss;
        ssize_t g = recvfrom(fd, buf, VD3C_DISC_XML_MAX + 1, 0, (sockaddr *)&ss, &fl);
        if (g < 0)
            break;
        r.reads[0]++;
        if ((ss.ss_family != AF_INET && ss.ss_family != AF_INET6) || (size_t)g > VD3C_DISC_XML_MAX ||
            vd3c_wsd_parse(buf, (size_t)g, m) != 0 || !m->address[0])
            continue;
        // Only matches that relate to our own probe count, not those meant for another host's.
        bool probe_match = m->kind == 1 && strcmp(m->relates, r.probe_id) == 0;
        vd3c_disc_addr a = {4, {}, 0};
        if (ss.ss_family == AF_INET6) {
            const sockaddr_in6 &f6 = *(const sockaddr_in6 *)&ss;
            a.family = 6;
            a.scope = f6.sin6_scope_id;
            memcpy(a.a, &f6.sin6_addr, 16);
        } else
            memcpy(a.a, &((const sockaddr_in *)&ss)->sin_addr, 4);
        // Merged at once, before any name is known, so the server is listed even if the Resolve or
        // the Get brings nothing.
        if (probe_match) {
            vd3c_disc_answer ans = {};
            ans.method = VD3C_DISC_WSD;
            ans.wsd_id = m->address;
            ans.n_addr = 1;
            ans.addr = &a;
            merge(r, ans);
        }
        if (a.family == 6)
            continue;
        const uint8_t *src = a.a;
        int at = -1;
        // The id and the source address must both agree, as the Get goes to the address that
        // answered.
        for (int i = 0; i < r.n_ep; i++)
            if (strcmp(r.ep[i].id, m->address) == 0 && memcmp(r.ep[i].from, src, 4) == 0)
                at = i;
        if (probe_match) {
            if (at < 0 && r.n_ep < kMaxEndpoints) {
                at = r.n_ep++;
                endpoint &e = r.ep[at];
                memset(&e, 0, sizeof e);
                memcpy(e.id, m->address, sizeof e.id);
                memcpy(e.from, src, 4);
                // One id per endpoint, used again for a repeated Resolve, so an answer to either
                // is recognised.
                new_uuid(e.resolve_id, sizeof e.resolve_id);
            }
            if (at < 0)
                continue;
            endpoint &e = r.ep[at];
            // With transport addresses already in the match no Resolve is needed. Otherwise one
            // goes out for each further match until the endpoint is resolved.
            if (m->xaddrs[0])
                e.resolved = 1;
            else if (!e.resolved) {
                char msg[1024];
                size_t k = vd3c_wsd_resolve(msg, sizeof msg, e.resolve_id, e.id);
                if (k)
                    send_all(r, r.wsd, "239.255.255.250", kWsdPort, msg, k);
            }
        } else if (m->kind == 2) {
            /* A ResolveMatch answers one of our Resolves, from the address
             * the endpoint's match came from. */
            if (at < 0 || strcmp(m->relates, r.ep[at].resolve_id) != 0)
                continue;
            r.ep[at].resolved = 1;
        } else
            continue;
        // Reached by a probe match and by a ResolveMatch alike; at is a valid index on both paths.
        endpoint &e = r.ep[at];
        int port;
        char path[256];
        // The Get needs an address list that vd3c_wsd_xaddr accepts for the device's own address,
        // an endpoint not yet fetched, and a place among the kMaxFetches.
        if (m->xaddrs[0] && !e.fetched && r.fetches < kMaxFetches &&
            vd3c_wsd_xaddr(m->xaddrs, e.from, &port, path) == 0) {
            e.fetched = 1;
            r.fetches++;
            // Runs to its end before the next datagram is read; other answers wait in their
            // sockets' buffers meanwhile.
            fetch(r, e, port, path, end);
        }
    }
    free(buf);
    free(m);
}

/* ---- mDNS ---- */

bool same_rr(const vd3c_dns_rr &a, const vd3c_dns_rr &b)
{
    // The model is not compared: of two records that differ in nothing else, the first is kept.
    return a.type == b.type && strcmp(a.owner, b.owner) == 0 && strcmp(a.target, b.target) == 0 &&
           memcmp(a.addr, b.addr, 16) == 0 && a.port == b.port;
}

// Changes ASCII letters only, so UTF-8 bytes and the length of the text stay as they are.
void lower(char *s)
{
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z')
            *s = (char)(*s + 32);
}

// Sends each pair of name and type once, however often mdns_assemble asks for it. Repeats are left
// to send_round, which goes through r.ask.
void ask(run &r, const char *name, int type)
{
    for (int i = 0; i < r.n_ask; i++)
        if (r.ask[i].type == type && strcmp(r.ask[i].name, name) == 0)
            return;
    if (r.n_ask >= kMaxAsked)
        return;
    asked &a = r.ask[r.n_ask++];
    a.type = type;
    snprintf(a.name, sizeof a.name, "%s", name);
    uint8_t q[300];
    size_t k = vd3c_dns_query(q, sizeof q, r.mdns_id, name, type);
    if (k) {
        if (r.mdns >= 0)
            send_all(r, r.mdns, "224.0.0.251", kMdnsPort, q, k);
        send6_all(r, r.mdns6, "ff02::fb", kMdnsPort, q, k);
    }
}

/* Builds the servers the records describe, asking for what is missing. */
void mdns_assemble(run &r)
{
    // Goes through all records again after every accepted datagram. That does no harm, as ask()
    // skips known queries and the merge leaves known facts unchanged.
    for (int i = 0; i < r.n_rec; i++) {
        const vd3c_dns_rr &p = r.rec[i];
        if (p.type != VD3C_DNS_PTR || strcmp(p.owner, "_smb._tcp.local") != 0)
            continue;
        char inst[256], display[VD3C_DISC_NAME] = "";
        snprintf(inst, sizeof inst, "%s", p.target);
        /* The instance label (before "._smb._tcp.local") is the name shown. */
        const char *tail = strstr(inst, "._smb._tcp.local");
        // "Office NAS._smb._tcp.local" gives il = 10. Without the suffix the whole name is shown.
        size_t il = tail ? (size_t)(tail - inst) : strlen(inst);
        vd3c_disc_clean(display, sizeof display, inst, il);
        // Record owners are compared with a lower-case key, while inst keeps its case for the
        // display name and the SRV query.
        char key[256];
        snprintf(key, sizeof key, "%s", inst);
        lower(key);
        const vd3c_dns_rr *srv = nullptr, *txt = nullptr;
        // Without a break, the last matching SRV record wins.
        for (int j = 0; j < r.n_rec; j++)
            if (r.rec[j].type == VD3C_DNS_SRV && strcmp(r.rec[j].owner, key) == 0)
                srv = &r.rec[j];
        char dev[300];
        // il was measured on inst but holds for key too, as lowering changes no length: "office
        // nas._device-info._tcp.local".
        snprintf(dev, sizeof dev, "%.*s._device-info._tcp.local", (int)il, key);
        for (int j = 0; j < r.n_rec; j++)
            if (r.rec[j].type == VD3C_DNS_TXT && r.rec[j].has_model && strcmp(r.rec[j].owner, dev) == 0)
                txt = &r.rec[j];
        vd3c_disc_addr addrs[VD3C_DISC_MAX_ADDRS];
        int na = 0;
        // Addresses belong to the host named by the SRV target, so there are none to look up
        // before that record is here.
        if (srv)
            for (int j = 0; j < r.n_rec && na < VD3C_DISC_MAX_ADDRS; j++)
                if ((r.rec[j].type == VD3C_DNS_A || r.rec[j].type == VD3C_DNS_AAAA) &&
                    strcmp(r.rec[j].owner, srv->target) == 0) {
                    addrs[na].family = r.rec[j].type == VD3C_DNS_A ? 4 : 6;
                    memcpy(addrs[na].a, r.rec[j].addr, 16);
                    addrs[na].scope = r.rec[j].ifindex;
                    na++;
                }
        // The chain goes on one step per reply: PTR leads to SRV, SRV to A and AAAA. Address
        // queries are skipped when the records came along unasked.
        if (!srv)
            ask(r, inst, VD3C_DNS_SRV);
        else if (na == 0) {
            ask(r, srv->target, VD3C_DNS_A);
            ask(r, srv->target, VD3C_DNS_AAAA);
        }
        if (!txt)
            ask(r, dev, VD3C_DNS_TXT);
        // Merged even when incomplete: a PTR alone lists the server by name, with port 0 leaving
        // the default, and later passes fill in the host, port and addresses.
        vd3c_disc_answer ans = {};
        ans.method = VD3C_DISC_MDNS;
        ans.name = display;
        ans.host = srv ? srv->target : nullptr;
        ans.model = txt ? txt->model : nullptr;
        ans.port = srv ? srv->port : 0;
        ans.n_addr = na;
        ans.addr = addrs;
        merge(r, ans);
    }
}

void mdns_read(run &r, int fd)
{
    uint8_t buf[9000];
    vd3c_dns_rr *rr = (vd3c_dns_rr *)vd3c_malloc(sizeof(vd3c_dns_rr) * VD3C_DNS_MAX_RR);
    for (int burst = 0; rr && burst < 64 && r.reads[1] < kMaxDatagrams; burst++) {
        /* The interface an answer came in on scopes the link-local IPv6
         * addresses it gives (an AAAA record carries no scope). */
        sockaddr_storage from = {};
        char ctl[CMSG_SPACE(sizeof(in_pktinfo))];
        iovec iov = {buf, sizeof buf};
        msghdr mh = {};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        ssize_t g = recvmsg(fd, &mh, 0);
        if (g < 0)
            break;
        r.reads[1]++;
        uint32_t ifindex = 0;
        // On the IPv4 socket the interface comes as a control message, which vd3c_disc_run
        // switches on with IP_PKTINFO. It is copied out by memcpy because the data need not be
        // aligned.
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo pi;
                memcpy(&pi, CMSG_DATA(c), sizeof pi);
                ifindex = (uint32_t)pi.ipi_ifindex;
            }
        unsigned port = 0;
        if (from.ss_family == AF_INET)
            port = ntohs(((sockaddr_in *)&from)->sin_port);
        else if (from.ss_family == AF_INET6) {
            port = ntohs(((sockaddr_in6 *)&from)->sin6_port);
            // Over IPv6 the sender's scope already names the interface.
            ifindex = ((sockaddr_in6 *)&from)->sin6_scope_id;
        }
        uint16_t id = 0;
        int n = vd3c_dns_parse(buf, (size_t)g, rr, VD3C_DNS_MAX_RR, &id);
        // A unicast reply repeats the id of our query and comes from port 5353; anything else is
        // dropped.
        if (n <= 0 || id != r.mdns_id || port != kMdnsPort)
            continue;
        for (int i = 0; i < n; i++) {
            bool dup = false;
            // Queries go out up to three times, and the repeated answers would otherwise use up
            // the kMaxRecords places.
            for (int j = 0; j < r.n_rec && !dup; j++)
                dup = same_rr(r.rec[j], rr[i]);
            if (!dup && r.n_rec < kMaxRecords) {
                r.rec[r.n_rec] = rr[i];
                // Set after the copy, which would overwrite it. A duplicate arriving later on
                // another interface does not change it.
                r.rec[r.n_rec++].ifindex = ifindex;
            }
        }
        mdns_assemble(r);
    }
    free(rr);
}

/* ---- NetBIOS ---- */

void nb_read(run &r)
{
    uint8_t buf[1500];
    for (int burst = 0; burst < 64 && r.reads[2] < kMaxDatagrams; burst++) {
        sockaddr_in from = {};
        socklen_t fl = sizeof from;
        ssize_t g = recvfrom(r.nb, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
        if (g < 0)
            break;
        r.reads[2]++;
        vd3c_nbns_reply rep;
        // Only node status replies are of use here, as they carry the names.
        if (vd3c_nbns_parse(buf, (size_t)g, &rep) != 0 || rep.id != r.nb_id || !rep.status)
            continue;
        vd3c_disc_addr a = {4, {}, 0};
        // The status reply is used for its names alone; the server's address is the one it was
        // sent from.
        memcpy(a.a, &from.sin_addr, 4);
        vd3c_disc_answer ans = {};
        ans.method = VD3C_DISC_NETBIOS;
        ans.name = rep.name;
        ans.workgroup = rep.workgroup;
        ans.n_addr = 1;
        ans.addr = &a;
        merge(r, ans);
    }
}

// Sends the first query of each method whose socket is open. With again set, the follow-ups in
// r.ask go out first.
void send_round(run &r, bool again)
{
    /* A follow-up query whose answer has not come is asked again. */
    for (int i = 0; again && i < r.n_ask; i++) {
        uint8_t q[300];
        size_t k = vd3c_dns_query(q, sizeof q, r.mdns_id, r.ask[i].name, r.ask[i].type);
        if (k && r.mdns >= 0)
            send_all(r, r.mdns, "224.0.0.251", kMdnsPort, q, k);
        if (k)
            send6_all(r, r.mdns6, "ff02::fb", kMdnsPort, q, k);
    }
    char msg[1024];
    size_t wk = vd3c_wsd_probe(msg, sizeof msg, r.probe_id);
    if (r.wsd >= 0)
        send_all(r, r.wsd, "239.255.255.250", kWsdPort, msg, wk);
    send6_all(r, r.wsd6, "ff02::c", kWsdPort, msg, wk);
    uint8_t pq[64];
    size_t pk = vd3c_dns_query(pq, sizeof pq, r.mdns_id, "_smb._tcp.local", VD3C_DNS_PTR);
    if (r.mdns >= 0)
        send_all(r, r.mdns, "224.0.0.251", kMdnsPort, pq, pk);
    send6_all(r, r.mdns6, "ff02::fb", kMdnsPort, pq, pk);
    if (r.nb >= 0) {
        uint8_t q[64];
        size_t k = vd3c_nbns_status(q, r.nb_id);
        send_all(r, r.nb, nullptr, kNbPort, q, k);
    }
}

/* The resolvers' shared wait: sends msg (len bytes) to the group or the
 * broadcast addresses at start and every retry_ms (sends times), and gives every reply
 * to accept until it says 1 or the deadline passes. */
int ask_until(const char *group, int port, const void *msg, size_t len, int retry_ms, int sends,
              long long deadline, const vd3c_disc_stop *st,
              bool (*accept)(const uint8_t *p, size_t n, const sockaddr_in &from, void *arg), void *arg)
{
    // Used for its interface list only, which send_all needs.
    run r;
    list_ifaces(r);
    if (r.n_if == 0)
        return VD3C_ENOTFOUND;
    int fd = udp_socket(AF_INET, group == nullptr);
    if (fd < 0)
        return VD3C_ENOTFOUND;
    int rc = VD3C_ENOTFOUND;
    // Being 0, it makes the first pass send at once.
    long long next = 0;
    uint8_t buf[1500];
    for (int reads = 0; reads < kMaxDatagrams;) {
        long long t = now_ms();
        if (t >= deadline)
            break;
        // With three sends and retry_ms 250 the message goes out at 0, 250 and 500 ms. After the
        // last one, next is the deadline and the rest is waiting.
        if (t >= next && sends > 0) {
            send_all(r, fd, group, port, msg, len);
            sends--;
            next = sends > 0 ? t + retry_ms : deadline;
        }
        long long wait = (next < deadline ? next : deadline) - t;
        short rev = 0;
        int w = wait_any(st, &fd, 1, (int)wait, &rev);
        if (w == -3) {
            rc = -3;
            break;
        }
        // A timeout leads back to the top, where the deadline is checked and the next send may be
        // due.
        if (!(rev & POLLIN))
            continue;
        sockaddr_in from = {};
        socklen_t fl = sizeof from;
        ssize_t g = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
        if (g < 0)
            continue;
        reads++;
        // A reply that accept refuses does not end the wait, but it does count towards
        // kMaxDatagrams.
        if (accept(buf, (size_t)g, from, arg)) {
            rc = 0;
            break;
        }
    }
    close(fd);
    return rc;
}

struct nb_want {
    uint16_t id;
    vd3c_disc_addr *out;
};

bool nb_accept(const uint8_t *p, size_t n, const sockaddr_in &, void *arg)
{
    nb_want *w = (nb_want *)arg;
    vd3c_nbns_reply rep;
    // The opposite of nb_read: a node status reply is refused, as only a name query reply carries
    // an address. The first one listed is taken.
    if (vd3c_nbns_parse(p, n, &rep) != 0 || rep.id != w->id || rep.status || rep.n_addr < 1)
        return false;
    w->out->family = 4;
    memcpy(w->out->a, rep.addr[0], 4);
    w->out->scope = 0;
    return true;
}

struct mdns_want {
    uint16_t id;
    char name[256];
    vd3c_disc_addr *out;
};

bool mdns_accept(const uint8_t *p, size_t n, const sockaddr_in &from, void *arg)
{
    mdns_want *w = (mdns_want *)arg;
    if (ntohs(from.sin_port) != kMdnsPort)
        return false;
    vd3c_dns_rr rr[16];
    uint16_t id = 0;
    int k = vd3c_dns_parse(p, n, rr, 16, &id);
    if (k <= 0 || id != w->id)
        return false;
    // Two passes prefer IPv4: an AAAA record is used only if the same datagram has no A record for
    // the name, wherever the two stand in it.
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < k; i++)
            if (rr[i].type == (pass == 0 ? VD3C_DNS_A : VD3C_DNS_AAAA) &&
                strcmp(rr[i].owner, w->name) == 0) {
                w->out->family = pass == 0 ? 4 : 6;
                memcpy(w->out->a, rr[i].addr, 16);
                w->out->scope = 0;
                return true;
            }
    return false;
}

} // namespace

extern "C" {

// Milliseconds of the monotonic clock, which setting the system time does not disturb: 5 s and
// 250000000 ns give 5250. Deadlines passed to the two resolvers must be based on this clock.
long long vd3c_disc_now_ms(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Fills l until limit_ms has passed or the caller cancels, and blocks for that time. The result is
// 0 even when no server answered; servers found before a cancel stay in the list.
int vd3c_disc_run(vd3c_disc_list *l, unsigned methods, int limit_ms, const vd3c_disc_stop *st,
                  void (*found)(void *arg, const vd3c_disc_server *s), void *arg)
{
    // Frees the text of an earlier run before the memset loses its pointer. A new list must
    // therefore come with json set to NULL.
    free(l->json);
    memset(l, 0, sizeof *l);
    run r;
    memset(r.reads, 0, sizeof r.reads);
    r.l = l;
    r.st = st;
    r.found = found;
    r.arg = arg;
    r.n_ep = r.fetches = r.n_rec = r.n_ask = 0;
    r.t0 = now_ms();
    // With a limit of 0 or less, one round is sent and the loop ends without reading.
    long long end = r.t0 + (limit_ms > 0 ? limit_ms : 0);
    list_ifaces(r);
    if (r.n_if == 0 && r.n_if6 == 0)
        return vd3c_fail(VD3C_ENET, "no network interface to discover servers on (only loopback)");
    new_uuid(r.probe_id, sizeof r.probe_id);
    r.mdns_id = new_id();
    r.nb_id = new_id();
    r.rec = (vd3c_dns_rr *)vd3c_calloc(kMaxRecords, sizeof *r.rec);
    r.ask = (asked *)vd3c_calloc(kMaxAsked, sizeof *r.ask);
    // No socket is open yet at this point, so freeing the two arrays is all the clean-up needed.
    if (!r.rec || !r.ask) {
        free(r.rec);
        free(r.ask);
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    }
    if (methods & VD3C_DISC_WSD)
        r.wsd = udp_socket(AF_INET, false);
    if (methods & VD3C_DISC_MDNS) {
        r.mdns = udp_socket(AF_INET, false);
        int one = 1;
        if (r.mdns >= 0)
            (void)setsockopt(r.mdns, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    }
    if (methods & VD3C_DISC_NETBIOS)
        r.nb = udp_socket(AF_INET, true);
    // The IPv6 sockets are opened only when an interface can send multicast over IPv6.
    if ((methods & VD3C_DISC_WSD) && r.n_if6)
        r.wsd6 = udp_socket(AF_INET6, false);
    if ((methods & VD3C_DISC_MDNS) && r.n_if6)
        r.mdns6 = udp_socket(AF_INET6, false);
    int rc = 0;
    // One open socket is enough to go on; it is an error only if none could be opened.
    if (r.wsd < 0 && r.mdns < 0 && r.nb < 0 && r.wsd6 < 0 && r.mdns6 < 0)
        rc = vd3c_fail(VD3C_ENET, "cannot open a socket to discover servers (%d)", errno);
    /* Each query goes out three times (datagrams get lost, a responder
     * may be busy): at the start, after a third of the limit and after two
     * thirds, one and two seconds at most. */
    long long rounds[2] = {r.t0 + (limit_ms / 3 < 1000 ? limit_ms / 3 : 1000),
                           r.t0 + (2 * limit_ms / 3 < 2000 ? 2 * limit_ms / 3 : 2000)};
    // Number of repeats already sent. A limit of 900 ms puts them at 300 and 600 ms, a limit of
    // 12000 ms at 1000 and 2000 ms.
    int round = 0;
    if (rc == 0)
        send_round(r, false);
    while (rc == 0) {
        long long t = now_ms();
        if (t >= end)
            break;
        if (round < 2 && t >= rounds[round]) {
            send_round(r, true);
            round++;
        }
        // Sleeps no longer than to the next repeat or the end, whichever is first.
        long long until = round < 2 && rounds[round] < end ? rounds[round] : end;
        // The order is relied on twice: rev uses the same indices, and i % 3 below must give the
        // method's index in r.reads.
        int fds[5] = {r.wsd, r.mdns, r.nb, r.wsd6, r.mdns6};
        short rev[5] = {};
        int w = wait_any(st, fds, 5, (int)(until - t), rev);
        if (w == -3) {
            rc = vd3c_fail(-1, "cancelled");
            break;
        }
        if (rev[0] & POLLIN)
            wsd_read(r, r.wsd, end);
        if (rev[1] & POLLIN)
            mdns_read(r, r.mdns);
        if (rev[2] & POLLIN)
            nb_read(r);
        if (rev[3] & POLLIN)
            wsd_read(r, r.wsd6, end);
        if (rev[4] & POLLIN)
            mdns_read(r, r.mdns6);
        /* A socket whose peer floods it past the bound is closed: the
         * others go on until the limit. */
        int *socks[5] = {&r.wsd, &r.mdns, &r.nb, &r.wsd6, &r.mdns6};
        // Index 3 falls back to 0 and 4 to 1, so both sockets of a method, which share a count,
        // close together.
        for (int i = 0; i < 5; i++)
            if (r.reads[i % 3] >= kMaxDatagrams)
                close_fd(*socks[i]);
        if (r.wsd < 0 && r.mdns < 0 && r.nb < 0 && r.wsd6 < 0 && r.mdns6 < 0) {
            /* Nothing left to listen on: wait out the limit for the cancel. */
            int none = -1;
            short nr = 0;
            // No sockets are passed, so only the cancel descriptor can end this wait early.
            if (wait_any(st, &none, 0, (int)(end - now_ms()), &nr) == -3)
                rc = vd3c_fail(-1, "cancelled");
            break;
        }
    }
    // The normal end, a cancel and a socket failure all come through here; sockets already closed
    // are -1 and are skipped.
    close_fd(r.wsd);
    close_fd(r.mdns);
    close_fd(r.nb);
    close_fd(r.wsd6);
    close_fd(r.mdns6);
    free(r.rec);
    free(r.ask);
    return rc;
}

int vd3c_disc_resolve_netbios(const char *name, long long deadline_ms, const vd3c_disc_stop *st,
                              vd3c_disc_addr *out)
{
    // A NetBIOS name has 15 bytes before its suffix byte, so a longer name is refused here instead
    // of being cut to another host's name.
    if (!name || !name[0] || strlen(name) > 15 || strchr(name, '.'))
        return VD3C_ENOTFOUND;
    nb_want w = {new_id(), out};
    uint8_t q[64];
    size_t k = vd3c_nbns_query(q, w.id, name, 0x20, 1);
    /* RFC 1002 4.6: BCAST_REQ_RETRY_TIMEOUT 250 ms, BCAST_REQ_RETRY_COUNT 3;
     * the answer is waited for longer (nmbd was seen to answer only the
     * third query, half a second after the first). */
    long long own = vd3c_disc_now_ms() + 1500;
    // Waits for at most 1500 ms, or less if the caller's deadline comes first.
    return ask_until(nullptr, kNbPort, q, k, 250, 3, own < deadline_ms ? own : deadline_ms, st, nb_accept, &w);
}

int vd3c_disc_resolve_mdns(const char *name, long long deadline_ms, const vd3c_disc_stop *st,
                           vd3c_disc_addr *out)
{
    // 200 characters leave room for ".local" in the 256 bytes of w.name.
    if (!name || !name[0] || strlen(name) > 200)
        return VD3C_ENOTFOUND;
    mdns_want w;
    w.id = new_id();
    w.out = out;
    size_t nl = strlen(name);
    // "nas" is asked for as "nas.local" and "NAS.local" as "nas.local", while "nas.example" is
    // refused below.
    bool has_local = nl > 6 && strcasecmp(name + nl - 6, ".local") == 0;
    if (!has_local && strchr(name, '.'))
        return VD3C_ENOTFOUND; /* a dotted name that is not .local is DNS's */
    snprintf(w.name, sizeof w.name, has_local ? "%s" : "%s.local", name);
    // The lowered name is used in the query and again in mdns_accept, which compares record owners
    // with it exactly.
    lower(w.name);
    uint8_t q[300];
    size_t k = vd3c_dns_query(q, sizeof q, w.id, w.name, VD3C_DNS_A);
    if (!k)
        return VD3C_ENOTFOUND;
    long long own = vd3c_disc_now_ms() + 1500;
    // Sends at 0, 500 and 1000 ms, which leaves half a second for the answer to the last query.
    return ask_until("224.0.0.251", kMdnsPort, q, k, 500, 3, own < deadline_ms ? own : deadline_ms, st,
                     mdns_accept, &w);
}

} /* extern "C" */

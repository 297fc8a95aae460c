/*
 * disc.h - finding servers on the local network (vd3c_disc): WS-Discovery
 * (SOAP-over-UDP, multicast 239.255.255.250 port 3702), multicast DNS with
 * DNS-SD (224.0.0.251 port 5353, RFC 6762/6763) and the NetBIOS name
 * service (UDP 137 broadcast, RFC 1002); the answers merged into one entry
 * per server; and the two name resolvers vdsmb3c_connect falls back on when
 * DNS does not know a name.
 *
 * The parsers are pure functions over the bytes of one datagram (or one
 * HTTP body) with hard bounds; every text they keep is cut to its field and
 * cleaned of control characters. This unit uses only vd3c_util: the
 * caller's cancellation arrives as a descriptor and a test function
 * (vd3c_disc_stop), so the transport layer and the API layer can both call
 * it without it calling up.
 */
#ifndef VD3C_DISC_H
#define VD3C_DISC_H

#include <stddef.h>
#include <stdint.h>

#include "vd3c_base.h"

extern "C" {

enum {
    VD3C_DISC_WSD = 1,
    VD3C_DISC_MDNS = 2,
    VD3C_DISC_NETBIOS = 4,
    VD3C_DISC_ALL = 7
};

enum {
    VD3C_DISC_MAX_SERVERS = 64, /* servers kept by one discovery */
    VD3C_DISC_MAX_ADDRS = 8,    /* addresses kept per server */
    VD3C_DISC_NAME = 64,        /* bytes of a name field, NUL included */
    VD3C_DISC_TEXT = 128,       /* bytes of a model field, NUL included */
    VD3C_DISC_XML_MAX = 65536,  /* largest SOAP document read */
    VD3C_DISC_XML_DEPTH = 32    /* deepest element nesting accepted */
};

/* An address as the network gave it: family 4 or 6, the bytes in network
 * order; scope is the IPv6 interface index of a link-local address. */
typedef struct vd3c_disc_addr {
    int family;
    uint8_t a[16];
    uint32_t scope;
} vd3c_disc_addr;

/* Text of an address ("10.0.0.2", "fe80::1%eth0"): out holds 64 bytes. */
void vd3c_disc_addr_text(const vd3c_disc_addr *a, char *out, size_t cap);

/* One server as the answers describe it. */
typedef struct vd3c_disc_server {
    char name[VD3C_DISC_NAME];      /* display name (cleaned) */
    char host[VD3C_DISC_NAME];      /* mDNS host name ("nas.local"), "" */
    char workgroup[VD3C_DISC_NAME]; /* workgroup or domain, "" */
    char model[VD3C_DISC_TEXT];     /* model or description, "" */
    char wsd_id[VD3C_DISC_NAME];    /* WS-Discovery endpoint address, "" */
    int port;                       /* SMB port (445 unless mDNS SRV says) */
    unsigned methods;               /* VD3C_DISC_* bits that found it */
    int n_addr;
    vd3c_disc_addr addr[VD3C_DISC_MAX_ADDRS];
    char addr_text[VD3C_DISC_MAX_ADDRS][64];
    const char *addr_ptr[VD3C_DISC_MAX_ADDRS]; /* into addr_text, set by the API when read */
    long long found_ms; /* when it was first seen, ms after the start */
    int name_rank;      /* rank of the method that gave the name (merge.cpp) */
    int model_rank;     /* and the model: mDNS device-info over WS-Discovery's ModelName */
    long long changed_ms; /* when an answer last added to it, ms after the start */
} vd3c_disc_server;

/* The servers of one discovery; json is built on demand (vd3c_disc_json)
 * and owned here. */
typedef struct vd3c_disc_list {
    int n;
    int dropped; /* answers left out because the list was full */
    vd3c_disc_server s[VD3C_DISC_MAX_SERVERS];
    char *json;
} vd3c_disc_list;

void vd3c_disc_list_free(vd3c_disc_list *l);

/* Copies src (at most n bytes, stopping at NUL) into dst (cap bytes), every
 * control character and every byte of invalid UTF-8 as '?', cut at a
 * character boundary. */
void vd3c_disc_clean(char *dst, size_t cap, const char *src, size_t n);

/* Adds what one answer says about a server: merged into the entry that
 * shares an address or a name with it, else a new entry (or counted in
 * dropped when the list is full). Empty texts leave the entry's as they
 * are; the name is replaced only by one from a method of higher rank
 * (WS-Discovery computer name, then NetBIOS, then mDNS), the model only by
 * mDNS's device-info model over WS-Discovery's ModelName. */
typedef struct vd3c_disc_answer {
    unsigned method;
    const char *name;
    const char *host;
    const char *workgroup;
    const char *model;
    const char *wsd_id;
    int port; /* 0: not said */
    int n_addr;
    const vd3c_disc_addr *addr;
} vd3c_disc_answer;
void vd3c_disc_merge(vd3c_disc_list *l, const vd3c_disc_answer *a, long long at_ms);

/* The list as {"servers":[{"name","host","addresses":[..],"port","methods":
 * [..],"workgroup","model"}],"dropped":N}; NULL on no memory. Owned by l. */
const char *vd3c_disc_json(vd3c_disc_list *l);

/* ---- NetBIOS name service (RFC 1002) -------------------------------- */

/* Builds a name query (type NB, suffix sfx) or a node status request
 * (type NBSTAT, name "*") into out (at least 50 bytes): its length. */
size_t vd3c_nbns_query(uint8_t *out, uint16_t id, const char *name, int sfx, int broadcast);
size_t vd3c_nbns_status(uint8_t *out, uint16_t id);

typedef struct vd3c_nbns_reply {
    uint16_t id;
    int status;                     /* 1 node status, 0 name query */
    char name[VD3C_DISC_NAME];      /* node status: the unique <20> (or <00>) name */
    char workgroup[VD3C_DISC_NAME]; /* node status: the first group <00> name */
    int n_addr;                     /* name query: the addresses */
    uint8_t addr[VD3C_DISC_MAX_ADDRS][4];
} vd3c_nbns_reply;
/* 0 for a positive response parsed into r, -1 for anything else. */
int vd3c_nbns_parse(const uint8_t *p, size_t n, vd3c_nbns_reply *r);

/* ---- DNS messages (RFC 1035, RFC 6762) ------------------------------ */

enum { VD3C_DNS_A = 1, VD3C_DNS_PTR = 12, VD3C_DNS_TXT = 16, VD3C_DNS_AAAA = 28, VD3C_DNS_SRV = 33 };
enum { VD3C_DNS_MAX_RR = 64 }; /* records read from one message */

/* A query of one question into out (cap bytes): its length, 0 when the
 * name does not fit or is not a valid name. */
size_t vd3c_dns_query(uint8_t *out, size_t cap, uint16_t id, const char *name, int type);

/* One record of an answer. Names are lower-cased dotted text without the
 * final dot; data as its type says. */
typedef struct vd3c_dns_rr {
    int type;
    char owner[256];
    char target[256]; /* PTR, SRV */
    int port;         /* SRV */
    uint8_t addr[16]; /* A (4 bytes), AAAA */
    char model[VD3C_DISC_TEXT]; /* TXT: the value of "model=", cleaned */
    int has_model;
    uint32_t ifindex; /* the interface it arrived on (set by the caller), 0 */
} vd3c_dns_rr;
/* Parses a response: its records (answers, authority and additional, at
 * most max and VD3C_DNS_MAX_RR) into rr; the count, or -1 when the message
 * is not a well-formed response. Records of other types are skipped. */
int vd3c_dns_parse(const uint8_t *p, size_t n, vd3c_dns_rr *rr, int max, uint16_t *id);
/* The name at off (compression followed, loops and forward jumps refused)
 * as lower-case dotted text into out (256 bytes); the offset after the
 * name, or -1. */
int vd3c_dns_name(const uint8_t *p, size_t n, size_t off, char *out, int *raw_case_kept);

/* ---- WS-Discovery (SOAP 1.2 over UDP, WS-Discovery 2005/04) --------- */

/* What one SOAP message carries. */
typedef struct vd3c_wsd_msg {
    int kind;                /* 1 ProbeMatches, 2 ResolveMatches, 3 GetResponse, 0 other */
    char relates[VD3C_DISC_NAME]; /* RelatesTo */
    char address[VD3C_DISC_NAME]; /* endpoint address of the match */
    int computer_type;        /* Types list holds pub:Computer */
    char xaddrs[512];         /* XAddrs list */
    char computer[VD3C_DISC_TEXT]; /* pub:Computer of a GetResponse */
    char friendly[VD3C_DISC_TEXT]; /* FriendlyName */
    char model[VD3C_DISC_TEXT];    /* ModelName */
} vd3c_wsd_msg;
/* 0 with m filled, -1 when the document is not well-formed within the
 * bounds (size VD3C_DISC_XML_MAX, depth VD3C_DISC_XML_DEPTH, no DOCTYPE). */
int vd3c_wsd_parse(const char *p, size_t n, vd3c_wsd_msg *m);
/* Builds a Probe for wsdp:Device, a Resolve of endpoint, a Get of its
 * metadata: the length written to out (cap bytes), 0 when it does not fit. */
size_t vd3c_wsd_probe(char *out, size_t cap, const char *msg_id);
size_t vd3c_wsd_resolve(char *out, size_t cap, const char *msg_id, const char *endpoint);
size_t vd3c_wsd_get(char *out, size_t cap, const char *msg_id, const char *endpoint);
/* Splits "DISKSTATION/Workgroup:HOMENET" (or "/Domain:CORP") into name and
 * workgroup. */
void vd3c_wsd_computer(const char *computer, char *name, char *workgroup);
/* The first http:// URL of an XAddrs list whose host is the IPv4 literal
 * from: 0 with port and path (out_path, 256 bytes) set, -1 when there is
 * none. A URL that names another host is never used. */
int vd3c_wsd_xaddr(const char *xaddrs, const uint8_t from[4], int *port, char *out_path);
/* The body of an HTTP/1.x response of status 200 (Content-Length or to the
 * end; chunked bodies are decoded), within the bytes p..p+n: 0 with *body
 * and *body_n set (inside p, or in dechunked, which the caller frees), -1
 * otherwise. */
int vd3c_http_body(const char *p, size_t n, const char **body, size_t *body_n, vd3c_buf *dechunked);

/* ---- Running -------------------------------------------------------- */

/* The caller's cancellation: fd is polled with the sockets (readable when
 * a cancel may be pending, -1 none), cancelled(ctx) says whether the call
 * was cancelled. A NULL record cannot be cancelled. */
typedef struct vd3c_disc_stop {
    int fd;
    int (*cancelled)(void *ctx);
    void *ctx;
} vd3c_disc_stop;

/* Runs a discovery of the methods (VD3C_DISC_* bits) until limit_ms has
 * passed or the call is cancelled, filling l (zeroed first). found, when
 * set, is called at each new server (the benchmark's time to first server).
 * 0, VD3C_ENET with the message when no socket could be opened, or -1 with
 * "cancelled". */
int vd3c_disc_run(vd3c_disc_list *l, unsigned methods, int limit_ms, const vd3c_disc_stop *st,
                  void (*found)(void *arg, const vd3c_disc_server *s), void *arg);

/* Resolves a bare name by a NetBIOS broadcast name query (<20>) or an
 * mDNS query of "name.local" (A, then AAAA), waiting until deadline_ms
 * (vd3c_now_ms) at most: 0 with the first address into out, VD3C_ENOTFOUND
 * when nobody answered, -3 when cancelled. */
int vd3c_disc_resolve_netbios(const char *name, long long deadline_ms, const vd3c_disc_stop *st,
                              vd3c_disc_addr *out);
int vd3c_disc_resolve_mdns(const char *name, long long deadline_ms, const vd3c_disc_stop *st,
                           vd3c_disc_addr *out);

/* Monotonic milliseconds (CLOCK_MONOTONIC). */
long long vd3c_disc_now_ms(void);

} /* extern "C" */

#endif

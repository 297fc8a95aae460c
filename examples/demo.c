/*
 * A first client of the public interface, written in C: runs the self-test,
 * loads the built-in fake server from a tree document, logs on, lists the
 * shares and a folder, and reads a file.
 *
 *   vdsmb3c_demo TREE.json [user password]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vdsmb3c.h"

/* Returns the whole file as a malloc'd, NUL-terminated text that the caller frees, or NULL when it
   cannot be opened, measured, allocated or read in full. */
static char *slurp(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* ftell gives -1 on an unseekable input, which leaves p NULL. The extra byte holds the NUL, so
       an empty file yields "" and not NULL. */
    char *p = n >= 0 ? malloc((size_t)n + 1) : NULL;
    if (p && fread(p, 1, (size_t)n, f) != (size_t)n) {
        free(p);
        p = NULL;
    }
    if (p)
        p[n] = 0;
    fclose(f);
    return p;
}

/* Returns 1 so that main can pass the result straight on as its exit status. */
static int die(const char *what, int rc)
{
    fprintf(stderr, "%s failed: %d (%s): %s\n", what, rc, vdsmb3c_strerror(rc), vdsmb3c_last_error());
    return 1;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s TREE.json [user password]\n", argv[0]);
        return 2;
    }
    printf("library %s\n", vdsmb3c_version());
    int rc = vdsmb3c_selftest();
    printf("self-test: %s\n", rc == 0 ? "all vectors hold" : vdsmb3c_last_error());
    if (rc != 0)
        return 1;

    char *tree = slurp(argv[1]);
    if (!tree) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    rc = vdsmb3c_use_fake(tree);
    free(tree);
    if (rc != 0)
        return die("loading the fake server", rc);

    /* Credentials count only as a pair: a user without a password leaves both empty, which logs on
       as guest. */
    const char *user = argc > 3 ? argv[2] : "";
    const char *pass = argc > 3 ? argv[3] : "";
    rc = vdsmb3c_connect("fake", 0, "", user, pass);
    if (rc != 0)
        return die("connect", rc);
    printf("session: %s\n", vdsmb3c_session_json());

    int n = vdsmb3c_shares();
    if (n < 0)
        return die("share enumeration", n);
    printf("shares (%d):", n);
    for (int i = 0; i < n; i++)
        printf(" %s", vdsmb3c_share_name(i));
    printf("\n");

    n = vdsmb3c_list("media", "Movies");
    if (n < 0)
        return die("listing media/Movies", n);
    printf("media/Movies holds %d entries (%d hidden):\n", n, vdsmb3c_list_hidden_count());
    /* Each text is printed before the next is fetched, because the next call invalidates it. */
    for (int i = 0; i < n; i++)
        printf("  %s\n", vdsmb3c_item_json(i));

    int h = vdsmb3c_open("media", "README.txt");
    if (h < 0)
        return die("open media/README.txt", h);
    char buf[256];
    /* Asking for at most 255 bytes keeps buf[got] inside the array for the NUL. */
    int got = vdsmb3c_read_at(h, 0, buf, (int)sizeof buf - 1);
    if (got < 0)
        return die("read", got);
    buf[got] = 0;
    printf("media/README.txt (%lld bytes): %s", vdsmb3c_size(h), buf);
    vdsmb3c_close(h);

    h = vdsmb3c_open("media", "Movies/Sintel (2010).mkv");
    if (h < 0)
        return die("open the film", h);
    /* unsigned long may be 64 bits wide. The low 32 bits of each product depend only on the low 32
       bits of its factors, so one mask when printing is enough. */
    unsigned long sum = 2166136261UL;
    long long total = 0;
    static unsigned char chunk[65536];
    /* At most 16 * 65536 = 1048576 bytes are read; total advances by the count received, so a
       short read leaves no gap. */
    for (int k = 0; k < 16; k++) {
        got = vdsmb3c_read_at(h, total, chunk, (int)sizeof chunk);
        if (got <= 0)
            break;
        for (int i = 0; i < got; i++)
            sum = (sum ^ chunk[i]) * 16777619UL; /* FNV-1a */
        total += got;
    }
    printf("read the first %lld bytes of a %lld-byte film, checksum %08lx\n", total,
           vdsmb3c_size(h), sum & 0xffffffffUL);
    vdsmb3c_close(h);

    vdsmb3c_disconnect();
    /* The count belongs to the session, not the connection, so it is still readable after the
       disconnect. */
    printf("%lld request frames sent; disconnected\n", vdsmb3c_frame_count());
    return 0;
}

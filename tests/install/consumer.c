/*
 * A consumer of the installed library, built against the install tree
 * through pkg-config and through find_package(vdsmb3c): loads the fake
 * server, lists a folder and reads a file.
 */
#include <stdio.h>
#include <string.h>

#include <vdsmb3c.h>
#include <vdrch.h>

static const char tree[] =
    "{\"shares\":[{\"name\":\"media\",\"root\":["
    "{\"name\":\"Movies\",\"children\":[{\"name\":\"a.mkv\",\"size\":100000}]},"
    "{\"name\":\"hello.txt\",\"text\":\"hello from the fake server\\n\"}]}]}";

int main(void)
{
    if (vdsmb3c_selftest() != 0 || vdsmb3c_use_fake(tree) != 0 ||
        vdsmb3c_connect("fake", 0, "", "", "") != 0) {
        fprintf(stderr, "consumer: %s\n", vdsmb3c_last_error());
        return 1;
    }
    if (vdsmb3c_list("media", "Movies") != 1 || !strstr(vdsmb3c_item_json(0), "\"a.mkv\"")) {
        fprintf(stderr, "consumer: listing: %s\n", vdsmb3c_last_error());
        return 1;
    }
    int h = vdsmb3c_open("media", "hello.txt");
    char buf[64] = {0};
    if (h <= 0 || vdsmb3c_read_at(h, 0, buf, (int)sizeof buf - 1) != 27 ||
        strcmp(buf, "hello from the fake server\n") != 0) {
        fprintf(stderr, "consumer: read: %s\n", vdsmb3c_last_error());
        return 1;
    }
    vdsmb3c_close(h);
    vdsmb3c_disconnect();
    printf("consumer ok: library %s, handler %s\n", vdsmb3c_version(), vdrch_get()->runtime_type);
    return 0;
}

// One server-side connection of the fake server for a test that hands it
// frames itself (a TCP peer serving one accepted connection, a table of
// raw requests): made on construction, freed with the object.
#ifndef VD3CT_FAKE_CONN_H
#define VD3CT_FAKE_CONN_H

#include "vdsmb3c_internal.h"

namespace vd3ct {

struct FakeConn {
    vd3c_fake_conn *c = vd3c_fake_conn_new();
    FakeConn() = default;
    FakeConn(const FakeConn &) = delete;
    FakeConn &operator=(const FakeConn &) = delete;
    ~FakeConn() { vd3c_fake_conn_free(c); }
    operator vd3c_fake_conn *() const { return c; }
};

} // namespace vd3ct

#endif

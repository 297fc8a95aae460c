// Helpers for the host-adapter tests: calling the handler with a large
// buffer, reading its documents, and checking that a call left the transport
// selection as it found it with no session behind it.
#pragma once
#include <gtest/gtest.h>
#include <yyjson.h>

#include <string>
#include <vector>

#include "json_doc.h"
#include "vdsmb3c_adapters/adapters.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace adp {

struct Snap {
    int mode = -1;
    const korvane_io *io = nullptr;
};

inline Snap snap()
{
    Snap s;
    vd3c_transport_peek(vd3ct_ses(), &s.mode, &s.io);
    return s;
}

// Every handler call ends with the selection restored and nothing connected.
inline void expect_restored(const Snap &before, const char *what)
{
    Snap after = snap();
    EXPECT_EQ(after.mode, before.mode) << what;
    EXPECT_EQ(after.io, before.io) << what;
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0) << what;
    EXPECT_EQ(vd3ct_ses()->conn.connected, 0) << what;
    EXPECT_EQ(vd3ct_ses()->h_scoped, 0) << what;
}

struct Result {
    int rc = 0;
    std::string out; // the NUL-terminated text written, or "" when untouched
    bool written = false;
};

constexpr int kBig = 4 << 20;

// Runs op with a 4 MiB buffer pre-filled with a sentinel, then checks the
// restore invariants.
template <class F>
Result run(const char *what, F &&op, int cap = kBig)
{
    std::vector<char> buf((size_t)(cap > 0 ? cap : 1), '#');
    Snap before = snap();
    Result r;
    r.rc = op(buf.data(), cap);
    expect_restored(before, what);
    r.written = buf[0] != '#';
    if (r.written)
        r.out.assign(buf.data(), strnlen(buf.data(), buf.size()));
    return r;
}

inline const vdrch_handler *H() { return vdrch_get(); }

inline Result validate(const korvane_io *io, const char *settings, int cap = kBig)
{
    return run("validate", [&](char *o, int c) { return H()->validate(io, settings, o, c); }, cap);
}
inline Result list(const korvane_io *io, const char *settings, const char *folder, int cap = kBig)
{
    return run("list", [&](char *o, int c) { return H()->list(io, settings, folder, o, c); }, cap);
}
inline Result stream(const korvane_io *io, const char *settings, const char *entry, int cap = kBig)
{
    return run("stream_url", [&](char *o, int c) { return H()->stream_url(io, settings, entry, o, c); }, cap);
}

inline std::string err_doc(const std::string &msg)
{
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *o = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, o);
    yyjson_mut_obj_add_strcpy(d, o, "error", msg.c_str());
    char *t = yyjson_mut_write(d, 0, nullptr);
    std::string s = t ? t : "";
    free(t);
    yyjson_mut_doc_free(d);
    return s;
}

// Parsed result document.
using vd3ct::Doc;

inline std::string str(yyjson_val *v) { return yyjson_is_str(v) ? yyjson_get_str(v) : "<none>"; }

inline std::string error_of(const Result &r)
{
    Doc d(r.out);
    return str(d.get("error"));
}

inline std::string q(const std::string &s) // JSON string literal
{
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            o += '\\';
        o += c;
    }
    return o + "\"";
}

} // namespace adp

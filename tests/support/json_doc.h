// A parsed JSON document of the tests (a listing, a report, an adapter's
// result), freed with it.
#pragma once

#include <yyjson.h>

#include <string>

namespace vd3ct {

struct Doc {
    yyjson_doc *d = nullptr;
    explicit Doc(const std::string &s) { d = yyjson_read(s.data(), s.size(), 0); }
    ~Doc() { yyjson_doc_free(d); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    yyjson_val *root() const { return yyjson_doc_get_root(d); }
    yyjson_val *get(const char *k) const { return yyjson_obj_get(root(), k); }
};

} // namespace vd3ct

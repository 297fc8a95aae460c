// The fake server's tree used by the adapter tests.
#pragma once

namespace adp {

// media: movies/{a.mkv "hello", b.mkv 10 bytes, sub/, .hidden}, big/ of 250
// generated files clip0..clip249, top.txt "abc", $secret, only_hidden/{.x,@y};
// music: empty.
inline const char *kTree = R"({"shares":[
 {"name":"media","root":[
   {"name":"movies","mtime":1700000100,"children":[
     {"name":"a.mkv","text":"hello","mtime":1700000200},
     {"name":"b.mkv","size":10},
     {"name":"sub","children":[]},
     {"name":".hidden","text":"x"}]},
   {"name":"big","generate":250,"prefix":"clip"},
   {"name":"top.txt","text":"abc"},
   {"name":"$secret","text":"s"},
   {"name":"only_hidden","children":[{"name":".x"},{"name":"@y"}]}]},
 {"name":"music","root":[]}]})";

// The same tree with an account: guests are refused.
inline const char *kTreeUser = R"({"users":[{"name":"alice","pass":"s3cret"}],
 "shares":[{"name":"media","root":[{"name":"a.mkv","text":"hi"}]}]})";

// A server without disk shares.
inline const char *kTreeNoShares = R"({"shares":[]})";

} // namespace adp
